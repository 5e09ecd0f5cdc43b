// quorvex: tagged messages multiplexed over one connected stream socket.
// Includes the whole public interface.
#pragma once

#include "quorvex/address.hpp"
#include "quorvex/bufferpool.hpp"
#include "quorvex/bytebuffer.hpp"
#include "quorvex/encoding.hpp"
#include "quorvex/ending.hpp"
#include "quorvex/endpoint.hpp"
#include "quorvex/exceptions.hpp"
#include "quorvex/framecodec.hpp"
#include "quorvex/framereader.hpp"
#include "quorvex/manager.hpp"
#include "quorvex/queue.hpp"
#include "quorvex/queueitem.hpp"
#include "quorvex/socket.hpp"
#include "quorvex/thread.hpp"
#include "quorvex/watcher.hpp"
