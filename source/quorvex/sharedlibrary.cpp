// The shared library's one source of its own: everything else in it comes whole from the
// three layers' static libraries. It checks that the version header is there to build
// against.
#include "quorvex/version.hpp"
