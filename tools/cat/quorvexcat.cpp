// quorvex-cat: pokes at a quorvex connection from the command line, as socat or nngcat do
// for theirs. Connects to an address (or listens on one and takes one connection), sends
// the messages its arguments or its standard input give, and prints every frame that
// arrives: its tag, its length, and its payload as text when it is printable, else in hex.
//
//   quorvex-cat (--connect ADDRESS | --listen ADDRESS) [--send TAG TEXT]... [--stdin TAG]
//               [--inner-tag TAG] [--hex] [--count N] [--wait SECONDS] [--limit BYTES]
//               [--ca FILE] [--cert FILE --key FILE]
//   quorvex-cat --help
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvex/package.hpp"

using namespace quorvex;

namespace {

constexpr const char* usage =
    "usage: quorvex-cat (--connect ADDRESS | --listen ADDRESS) [options]\n"
    "  --connect ADDRESS  connect to tcp://HOST:PORT, tls+tcp://HOST:PORT, unix:PATH or unix:@NAME\n"
    "  --listen ADDRESS   listen there, print \"listening on ADDRESS\", take one connection\n"
    "  --send TAG TEXT    send TEXT as a message on TAG (repeatable, in order)\n"
    "  --stdin TAG        then send each line of standard input on TAG; at its end, stop\n"
    "                     sending (half-close) and go on printing until the peer closes\n"
    "  --inner-tag TAG    put the 8-byte TAG before every payload sent: a tagged message\n"
    "                     inside the frame, as the request examples' protocol asks\n"
    "  --hex              print every payload in hex\n"
    "  --count N          exit after printing N frames\n"
    "  --wait SECONDS     exit after SECONDS with no frame (default: wait for the peer)\n"
    "  --limit BYTES      the largest frame accepted (default 1048576)\n"
    "  --ca FILE          tls+tcp: the CA (PEM) to verify the server by (default: the\n"
    "                     system's); listening, require client certificates of this CA\n"
    "  --cert, --key FILE tls+tcp: this side's certificate chain and key (PEM); needed to listen\n"
    "Prints one line per frame: \"tag T, N bytes: PAYLOAD\". Exits 0 when the peer closes\n"
    "or a limit above is reached, 1 when the connection fails, 2 for bad arguments.\n";

struct Options {
  std::string connectTo;
  std::string listenOn;
  std::vector<std::pair<std::uint64_t, std::string>> sends;
  std::optional<std::uint64_t> stdinTag;
  std::optional<std::uint64_t> innerTag;
  bool hex = false;
  std::optional<std::uint64_t> count;
  std::optional<double> waitSeconds;
  std::uint32_t limit = 1U << 20;
  TlsOptions tls;
};

// `text` as an unsigned number, or empty when it is not one.
std::optional<std::uint64_t> numberOf(const std::string& text) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return std::nullopt;  // above 2^64 - 1
  }
}

// The options, or empty (after saying why) when they cannot be used.
std::optional<Options> parse(int argc, char** argv) {
  Options options;
  const auto fail = [](const std::string& why) {
    std::fprintf(stderr, "quorvex-cat: %s\n%s", why.c_str(), usage);
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) {
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    const auto nextNumber = [&]() -> std::optional<std::uint64_t> {
      const auto text = next();
      return text ? numberOf(*text) : std::nullopt;
    };
    if (arg == "--connect" || arg == "--listen") {
      const auto address = next();
      if (!address) {
        return fail(arg + " needs an address");
      }
      (arg == "--connect" ? options.connectTo : options.listenOn) = *address;
    } else if (arg == "--send") {
      const auto tag = nextNumber();
      const auto text = next();
      if (!tag || !text) {
        return fail("--send needs a tag (a number) and a text");
      }
      options.sends.emplace_back(*tag, *text);
    } else if (arg == "--stdin" || arg == "--inner-tag" || arg == "--count") {
      const auto value = nextNumber();
      if (!value) {
        return fail(arg + " needs a number");
      }
      (arg == "--stdin" ? options.stdinTag : arg == "--inner-tag" ? options.innerTag : options.count) = *value;
    } else if (arg == "--wait") {
      const auto text = next();
      char* end = nullptr;
      const double seconds = text ? std::strtod(text->c_str(), &end) : -1;
      if (!text || text->empty() || *end != '\0' || !(seconds >= 0)) {
        return fail("--wait needs a number of seconds");
      }
      options.waitSeconds = seconds;
    } else if (arg == "--limit") {
      const auto bytes = nextNumber();
      if (!bytes || *bytes < tagSize || *bytes > maxFrameLength) {
        return fail("--limit needs a frame length from 8 to " + std::to_string(maxFrameLength));
      }
      options.limit = static_cast<std::uint32_t>(*bytes);
    } else if (arg == "--ca" || arg == "--cert" || arg == "--key") {
      const auto file = next();
      if (!file) {
        return fail(arg + " needs a file");
      }
      (arg == "--ca"     ? options.tls.caFile
       : arg == "--cert" ? options.tls.certificateFile
                         : options.tls.privateKeyFile) = *file;
    } else if (arg == "--hex") {
      options.hex = true;
    } else {
      return fail("unknown argument: " + arg);
    }
  }
  if (options.connectTo.empty() == options.listenOn.empty()) {
    return fail("give one of --connect and --listen");
  }
  return options;
}

// A payload for people: text when every byte is printable, else (or with `hex`) hex.
std::string shown(const ByteBuffer& payload, bool hex) {
  bool printable = !hex;
  for (std::size_t i = 0; printable && i < payload.size(); ++i) {
    printable = std::isprint(static_cast<unsigned char>(payload.data()[i])) != 0;
  }
  if (printable) {
    return payload.toString();
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string text = "hex ";
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const auto byte = static_cast<unsigned char>(payload.data()[i]);
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// The frame of `text` on `tag`, inside a tagged message on `inner` when given.
ByteBuffer frameOf(std::uint64_t tag, const std::string& text, const std::optional<std::uint64_t>& inner) {
  ByteBuffer payload(text);
  if (inner) {
    payload = DataMessage(*inner, payload).encode();
  }
  return encodeForSend(DataMessage(tag, payload));
}

// Whether a frame may be read before the wait runs out (always, without a wait).
bool readable(Socket& socket, const std::optional<double>& waitSeconds) {
  return !waitSeconds || socket.waitReadableFor(std::chrono::duration<double>(*waitSeconds));
}

int run(const Options& options) {
  std::shared_ptr<Socket> socket;
  if (!options.connectTo.empty()) {
    TlsOptions tls = options.tls;
    tls.systemCas = tls.caFile.empty();
    socket = connect(options.connectTo, {.tls = tls});
  } else {
    TlsOptions tls = options.tls;
    tls.requireClientCertificate = !tls.caFile.empty();
    const auto listener = listen(options.listenOn, {.tls = tls});
    std::printf("listening on %s\n", listener->getAddress().toString().c_str());
    std::fflush(stdout);
    socket = listener->accept();
    listener->close();
  }
  for (const auto& [tag, text] : options.sends) {
    socket->send(frameOf(tag, text, options.innerTag));
  }
  // Standard input is sent from a thread of its own while frames are printed here.
  std::thread feeder;
  if (options.stdinTag) {
    // It holds its own copies: it may outlive this function, blocked on standard input.
    feeder = std::thread([socket, tag = *options.stdinTag, inner = options.innerTag] {
      try {
        for (std::string line; std::getline(std::cin, line);) {
          socket->send(frameOf(tag, line, inner));
        }
        socket->shutdownSending();  // nothing more: the peer may answer and close
      } catch (const std::exception& error) {
        std::fprintf(stderr, "quorvex-cat: cannot send: %s\n", error.what());
      }
    });
  }
  std::uint64_t printed = 0;
  int status = 0;
  while (!options.count || printed < *options.count) {
    if (!readable(*socket, options.waitSeconds)) {
      break;  // nothing came in time
    }
    ByteBuffer frame;
    if (!receiveMessage(*socket, frame, options.limit)) {
      break;  // the peer closed, or sent what cannot be read in step
    }
    if (frame.size() < tagSize) {
      std::fprintf(stderr, "quorvex-cat: a frame of %zu bytes, too short for its tag\n", frame.size());
      status = 1;
      break;
    }
    const DataMessage message = DataMessage::decode(frame);
    std::printf("tag %llu, %zu bytes: %s\n", static_cast<unsigned long long>(message.getTag()),
                message.getData().size(), shown(message.getData(), options.hex).c_str());
    std::fflush(stdout);
    ++printed;
  }
  socket->close();  // ends a feeder still sending
  if (feeder.joinable()) {
    // A feeder blocked reading standard input ends with it; the program is done either way.
    feeder.detach();
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
  }
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "quorvex-cat: %s\n%s", error.what(), usage);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvex-cat: %s\n", error.what());
    return 1;
  }
}
