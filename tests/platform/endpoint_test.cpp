// Endpoints over real sockets: addresses parsed and refused, every scheme connected and
// accepted, refusals and timeouts named by address, and an accept ended from another thread.
#include "quorvex/endpoint.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// One address and the parts expected from it. The text is also what toString must give back, so
// each case has to be spelled the way toString writes it.
struct ParseCase {
  std::string text;
  Address::Scheme scheme;
  std::string host;
  std::uint16_t port;
  bool abstract;
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by its text instead
// of dumping the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.text; }

class AddressParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AddressParse, ReadsEachPartAndWritesTheSameText) {
  const ParseCase& c = GetParam();
  const Address address = Address::parse(c.text);
  EXPECT_EQ(address.getScheme(), c.scheme);
  EXPECT_EQ(address.getHost(), c.host);
  EXPECT_EQ(address.getPort(), c.port);
  EXPECT_EQ(address.isAbstract(), c.abstract);
  EXPECT_EQ(address.toString(), c.text);
}

// The host is kept without its decoration: "[::1]" is held as "::1" and "@name" as "name" with the
// abstract flag set. Unix addresses report port 0.
INSTANTIATE_TEST_SUITE_P(
    Forms, AddressParse,
    ::testing::Values(ParseCase{"tcp://127.0.0.1:5555", Address::Scheme::tcp, "127.0.0.1", 5555, false},
                      ParseCase{"tcp://[::1]:0", Address::Scheme::tcp, "::1", 0, false},
                      ParseCase{"tcp://localhost:65535", Address::Scheme::tcp, "localhost", 65535, false},
                      ParseCase{"unix:/tmp/q.sock", Address::Scheme::unixSocket, "/tmp/q.sock", 0, false},
                      ParseCase{"unix:relative/q", Address::Scheme::unixSocket, "relative/q", 0, false},
                      ParseCase{"unix:@name", Address::Scheme::unixSocket, "name", 0, true}));

TEST(AddressParse, MalformedAddressesAreRefusedByName) {
  // Most entries break one rule each. 65536 is one more than a 16-bit port holds, and "::1:80"
  // without brackets does not show where the host ends. The last path is a slash followed by
  // maxUnixPathLength letters, so it is one character too long.
  const std::vector<std::string> malformed = {
      "",
      "127.0.0.1:80",
      "http://127.0.0.1:80",
      "tcp://",
      "tcp://127.0.0.1",
      "tcp://127.0.0.1:",
      "tcp://:80",
      "tcp://127.0.0.1:65536",
      "tcp://127.0.0.1:-1",
      "tcp://127.0.0.1:80x",
      "tcp://::1:80",
      "tcp://[::1:80",
      "tcp://[::1]80",
      "tcp://[]:80",
      "unix:",
      "unix:@",
      "unix:/" + std::string(Address::maxUnixPathLength, 'p'),
  };
  for (const std::string& text : malformed) {
    SCOPED_TRACE(text);
    try {
      (void)Address::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      // The text is searched for with its quotes. Without them the empty address would be found in
      // any message and the check would prove nothing.
      EXPECT_NE(std::string(error.what()).find("\"" + text + "\""), std::string::npos) << error.what();
    }
    // Both entry points must report bad text as invalid_argument, not as the system_error that a
    // failed socket call gives.
    EXPECT_THROW((void)connect(text), std::invalid_argument);
    EXPECT_THROW((void)listen(text), std::invalid_argument);
  }
}

// Without this flag a descriptor stays open in a program started by exec, which would keep the
// connection alive there.
bool hasCloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

bool hasNoDelay(int fd) {
  int value = 0;
  socklen_t length = sizeof(value);
  // A failed query counts as the option not being set, so asking about a socket that is not TCP
  // gives false.
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

// Binds to ::1 instead of only making a socket, because a system can offer IPv6 sockets while
// having no loopback address. The port stays 0, so the probe cannot clash with one in use.
bool ipv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return ok;
}

// A fresh directory for socket files, removed with its contents.
struct TemporaryDirectory {
  std::filesystem::path path;
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvex-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    path = ::mkdtemp(pattern.data());
  }
  ~TemporaryDirectory() { std::filesystem::remove_all(path); }
  // A copy would remove the directory while the original still uses it.
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
};

// The process id keeps test programs running side by side apart, since abstract names are not
// confined to a directory; the counter separates names within one process.
std::string uniqueAbstractName() {
  static std::atomic<int> counter{0};
  return "unix:@quorvex-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

struct SchemeCase {
  std::string name;
  // The address to listen on; "@" stands for a fresh abstract name, "%" for a path in a
  // fresh directory.
  std::string listenOn;
  // How the client names the bound address: empty means the listener's own getAddress;
  // otherwise this host with the bound port.
  std::string connectHost;
};

void PrintTo(const SchemeCase& c, std::ostream* out) { *out << c.name; }

class Endpoints : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(Endpoints, ConnectReachesTheListenerAndBothEndsCarryBytes) {
  const SchemeCase& c = GetParam();
  if (c.listenOn.find("::1") != std::string::npos && !ipv6Loopback()) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  // Declared before the listener, so it is destroyed after it and the socket file's directory
  // outlasts the listener.
  TemporaryDirectory directory;
  std::string asked = c.listenOn;
  if (asked == "@") {
    asked = uniqueAbstractName();
  } else if (asked == "%") {
    asked = "unix:" + (directory.path / "s.sock").string();
  }
  const auto listener = listen(asked);
  const Address& bound = listener->getAddress();
  const bool isTcp = bound.getScheme() == Address::Scheme::tcp;
  if (isTcp) {
    EXPECT_NE(bound.getPort(), 0) << "port 0 asks the system for a free port";
  } else {
    EXPECT_EQ(bound.toString(), asked);
  }
  const std::string target =
      c.connectHost.empty() ? bound.toString() : "tcp://" + c.connectHost + ":" + std::to_string(bound.getPort());

  std::shared_ptr<Socket> accepted;
  std::thread acceptor([&] { accepted = listener->accept(); });
  const auto client = connect(target);
  // The join orders the acceptor's write to `accepted` before the reads below, so no lock is
  // needed.
  acceptor.join();
  ASSERT_NE(accepted, nullptr);

  client->send(ByteBuffer("ping"));
  std::vector<std::int8_t> buffer(4);
  // A stream may hand over fewer bytes than were sent at once; MSG_WAITALL waits for all four.
  ASSERT_EQ(accepted->receive(buffer, MSG_WAITALL), 4);
  accepted->send(ByteBuffer("pong"));
  ASSERT_EQ(client->receive(buffer, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "pong");

  for (const auto& end : {client, accepted}) {
    EXPECT_TRUE(hasCloseOnExec(end->getDescriptor()));
    if (isTcp) {
      EXPECT_TRUE(hasNoDelay(end->getDescriptor()));
    }
  }
  listener->close();
  // Only the path case matches, as abstract addresses start with "unix:@". Dropping the five
  // characters of "unix:" leaves the absolute path.
  if (asked.starts_with("unix:/")) {
    EXPECT_FALSE(std::filesystem::exists(asked.substr(5))) << "the socket file goes with the listener";
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, Endpoints,
                         ::testing::Values(SchemeCase{"TcpV4PortZero", "tcp://127.0.0.1:0", ""},
                                           SchemeCase{"TcpV6", "tcp://[::1]:0", ""},
                                           SchemeCase{"TcpHostName", "tcp://localhost:0", "localhost"},
                                           SchemeCase{"UnixPath", "%", ""}, SchemeCase{"UnixAbstract", "@", ""}),
                         [](const auto& info) { return info.param.name; });

// Runs `call`, expecting a std::system_error with `code` whose message names `address`.
template <class Call>
void expectSystemError(Call call, std::errc code, const std::string& address) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    // An errc compares as a portable condition, so an error code carrying the system's own errno
    // value still matches. An exception of another type is not caught here and fails the test.
    EXPECT_EQ(error.code(), code) << error.what();
    EXPECT_NE(std::string(error.what()).find(address), std::string::npos) << error.what();
  }
}

TEST(Endpoints, RefusedConnectionsNameTheAddress) {
  // The system picks a free port for a listener that ends with the inner scope, which leaves an
  // address where nobody listens. The text is copied out because the listener's address goes with
  // it.
  std::string closedPort;
  {
    const auto listener = listen("tcp://127.0.0.1:0");
    closedPort = listener->getAddress().toString();
  }
  expectSystemError([&] { (void)connect(closedPort); }, std::errc::connection_refused, closedPort);

  TemporaryDirectory directory;
  const std::string missing = "unix:" + (directory.path / "nobody.sock").string();
  // A missing socket file is a path lookup that fails, while an abstract name has no file to miss,
  // so the same mistake is reported there as a refused connection.
  expectSystemError([&] { (void)connect(missing); }, std::errc::no_such_file_or_directory, missing);
  expectSystemError([&] { (void)connect("unix:@quorvex-nobody-listens"); }, std::errc::connection_refused,
                    "unix:@quorvex-nobody-listens");
}

TEST(Endpoints, ListeningTwiceOnOneAddressIsRefusedByName) {
  // Both first listeners stay in scope while the second ones are tried; otherwise their addresses
  // would be free again.
  const auto first = listen("tcp://127.0.0.1:0");
  const std::string taken = first->getAddress().toString();
  expectSystemError([&] { (void)listen(taken); }, std::errc::address_in_use, taken);
  const std::string name = uniqueAbstractName();
  const auto abstract = listen(name);
  expectSystemError([&] { (void)listen(name); }, std::errc::address_in_use, name);
}

// A listener whose backlog is full and that never accepts: a further connect is never
// answered, so only the timeout ends it.
TEST(Endpoints, ConnectGivesUpAtItsTimeout) {
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    const std::string name = tcp ? "tcp://127.0.0.1:0" : uniqueAbstractName();
    const auto listener = listen(name);
    const int fd = listener->getDescriptor();
    // Calling listen on a socket that already listens changes its backlog.
    ASSERT_EQ(::listen(fd, 0), 0);  // the smallest backlog
    const std::string target = listener->getAddress().toString();
    std::vector<std::shared_ptr<Socket>> waiting;
    std::optional<std::system_error> failure;
    // How many connections the kernel queues beyond the stated backlog is not fixed here, so the
    // loop connects until one attempt fails. The limit of 32 ends the test if none does.
    for (int attempt = 0; attempt < 32 && !failure; ++attempt) {
      try {
        waiting.push_back(connect(target, {.timeout = 200ms}));
      } catch (const std::system_error& error) {
        failure = error;
      }
    }
    ASSERT_TRUE(failure.has_value()) << "every connect was taken into the backlog";
    // The kernel shows a full backlog differently for TCP and Unix sockets, yet the caller must
    // see the same error.
    EXPECT_EQ(failure->code(), std::errc::timed_out) << failure->what();
    EXPECT_NE(std::string(failure->what()).find(target), std::string::npos) << failure->what();
  }
}

TEST(Endpoints, CloseEndsAnAcceptBlockedInAnotherThread) {
  const auto listener = listen("tcp://127.0.0.1:0");
  std::atomic<bool> returned{false};
  // The optional tells an accept that returned null from one that never returned a result.
  std::optional<std::shared_ptr<Socket>> result;
  std::thread acceptor([&] {
    result = listener->accept();
    returned = true;
  });
  std::this_thread::sleep_for(50ms);  // the close must end the accept whenever it began
  // An accept that came back by itself before the close would show here.
  EXPECT_FALSE(returned.load());
  listener->close();
  acceptor.join();
  ASSERT_TRUE(result.has_value());
  // A closed listener is reported by a null socket, not by an exception.
  EXPECT_EQ(*result, nullptr);
  EXPECT_EQ(listener->accept(), nullptr);  // later accepts end at once
  listener->close();                       // again: nothing
}

// Keepalive and the user timeout as the kernel holds them on one end.
struct LivenessRead {
  int keepAlive = 0;
  // Linux counts idle and interval in seconds, but the user timeout below in milliseconds.
  int idle = 0;
  int interval = 0;
  int probes = 0;
  int userTimeout = 0;
  bool operator==(const LivenessRead&) const = default;
};

LivenessRead readLiveness(int fd) {
  const auto get = [fd](int level, int name) {
    // Starts at -1 so that a failed read does not pass for an option that is off.
    int value = -1;
    socklen_t length = sizeof(value);
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
  };
  // The order must follow the fields of LivenessRead: all are int, so a swapped pair would still
  // compile.
  return {get(SOL_SOCKET, SO_KEEPALIVE), get(IPPROTO_TCP, TCP_KEEPIDLE), get(IPPROTO_TCP, TCP_KEEPINTVL),
          get(IPPROTO_TCP, TCP_KEEPCNT), get(IPPROTO_TCP, TCP_USER_TIMEOUT)};
}

struct LivenessCase {
  std::string name;
  TcpLiveness asked;
  // What is read back where set; the system's defaults stand for the rest.
  std::optional<int> idle, interval, probes, userTimeout;
};

void PrintTo(const LivenessCase& c, std::ostream* out) { *out << c.name; }

class Liveness : public ::testing::TestWithParam<LivenessCase> {};

TEST_P(Liveness, IsSetOnBothEndsAsAsked) {
  const LivenessCase& c = GetParam();
  // The settings given to the listener are the ones expected on the sockets it accepts.
  const auto listener = listen("tcp://127.0.0.1:0", {.liveness = c.asked});
  std::shared_ptr<Socket> accepted;
  std::thread acceptor([&] { accepted = listener->accept(); });
  const auto client = connect(listener->getAddress().toString(), {.liveness = c.asked});
  acceptor.join();
  ASSERT_NE(accepted, nullptr);
  // The defaults are read from a plain connection because the system's configuration can change
  // them. The temporary socket lives until the return expression is done, so its descriptor is
  // still open while it is read.
  const LivenessRead defaults = [] {
    const auto plainListener = listen("tcp://127.0.0.1:0");
    return readLiveness(connect(plainListener->getAddress().toString())->getDescriptor());
  }();
  LivenessRead expected = defaults;
  // Keepalive is expected exactly when an idle time is, so a case that sets an interval or probes
  // must set the idle time too. KeepAliveIdleOnly expects 1 and 45, with the defaults for the
  // rest.
  expected.keepAlive = c.idle ? 1 : 0;
  expected.idle = c.idle.value_or(defaults.idle);
  expected.interval = c.interval.value_or(defaults.interval);
  expected.probes = c.probes.value_or(defaults.probes);
  expected.userTimeout = c.userTimeout.value_or(defaults.userTimeout);
  EXPECT_EQ(readLiveness(client->getDescriptor()), expected);
  EXPECT_EQ(readLiveness(accepted->getDescriptor()), expected);
}

// Durations are read back in the kernel's units: a user timeout of 1500ms as 1500 and one of 60s
// as 60000.
INSTANTIATE_TEST_SUITE_P(
    Settings, Liveness,
    ::testing::Values(
        LivenessCase{"None", {}, {}, {}, {}, {}},
        LivenessCase{"KeepAliveIdleOnly", {.keepAliveIdle = 45s}, 45, {}, {}, {}},
        LivenessCase{
            "KeepAliveFull", {.keepAliveIdle = 30s, .keepAliveInterval = 10s, .keepAliveProbes = 3}, 30, 10, 3, {}},
        LivenessCase{"UserTimeoutOnly", {.userTimeout = 1500ms}, {}, {}, {}, 1500},
        LivenessCase{"Everything",
                     {.keepAliveIdle = 1s, .keepAliveInterval = 1s, .keepAliveProbes = 1, .userTimeout = 60s},
                     1,
                     1,
                     1,
                     60000}),
    [](const auto& info) { return info.param.name; });

TEST(Liveness, SettingsOutOfRangeAreRefusedNamingTheAddress) {
  // Something really listens here, so a failing connect cannot be blamed on a missing peer.
  const auto listener = listen("tcp://127.0.0.1:0");
  const std::string address = listener->getAddress().toString();
  // Each entry has a single wrong setting. Linux takes at most 32767 seconds of idle time and 127
  // probes, so 40000s and 200 are too large; the other two are negative.
  for (const TcpLiveness& wrong : {TcpLiveness{.keepAliveIdle = 40000s}, TcpLiveness{.keepAliveInterval = -1s},
                                   TcpLiveness{.keepAliveProbes = 200}, TcpLiveness{.userTimeout = -5ms}}) {
    try {
      (void)connect(address, {.liveness = wrong});
      ADD_FAILURE() << "connect took a setting out of range";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(address), std::string::npos) << error.what();
    }
    // Port 0 avoids a clash with the listener above, leaving the setting as the reason for the
    // refusal.
    EXPECT_THROW((void)listen("tcp://127.0.0.1:0", {.liveness = wrong}), std::invalid_argument);
  }
}

#if !QUORVEX_TEST_TLS
// A build without OpenSSL says so wherever TLS is asked for, and only there.
TEST(Endpoints, TlsIsRefusedPlainlyInABuildWithoutIt) {
  EXPECT_FALSE(hasTls());
  // The element type is spelled out because the two lambdas have different types of their own.
  for (const auto& attempt : std::vector<std::function<void()>>{[] { (void)connect("tls+tcp://127.0.0.1:1"); },
                                                                [] { (void)listen("tls+tcp://127.0.0.1:0"); }}) {
    try {
      attempt();
      ADD_FAILURE() << "TLS was not refused";
    } catch (const std::system_error& error) {
      // This code, not a connection error, shows that the scheme itself was refused, whether or
      // not anything listens on the port.
      EXPECT_EQ(error.code(), std::errc::protocol_not_supported);
      EXPECT_NE(std::string(error.what()).find("built without TLS"), std::string::npos) << error.what();
    }
  }
  // Plain TCP must keep working in the same build.
  EXPECT_NO_THROW((void)listen("tcp://127.0.0.1:0"));
}
#endif

}  // namespace
}  // namespace quorvex
