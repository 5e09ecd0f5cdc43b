// quorvex-cat, run as a process: against the example server, listening for a peer, and
// refusing arguments it cannot use.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "quorvex/package.hpp"
#include "support/process.hpp"
#if QUORVEX_TEST_TLS
#include "support/tlssockets.hpp"
#endif

namespace {

using quorvex::testing::BackgroundProcess;
using quorvex::testing::runProcess;

const std::string cat = QUORVEX_EXAMPLES_DIR "/quorvex-cat";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of `text`, sorted: the server's workers answer in parallel, in any order.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string serverAddress(BackgroundProcess& server) {
  const std::string listening = server.readLine();
  return listening.substr(listening.find("tcp://"));
}

TEST(Cat, AsksTheExampleServerFromItsArgumentsAndItsStandardInput) {
  BackgroundProcess server(QUORVEX_EXAMPLES_DIR "/quorvex-request-server", {"0"});
  const std::string address = serverAddress(server);

  const auto asked = runProcess(
      cat, {"--connect", address, "--inner-tag", "7", "--send", "1", "hello", "--send", "1", "world", "--count", "2"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(sortedLines(asked.out), (std::vector<std::string>{"tag 7, 5 bytes: HELLO", "tag 7, 5 bytes: WORLD"}));

  // Lines from standard input; at its end the client half-closes, the server answers
  // everything and closes, and the client exits.
  const auto piped = runProcess("/bin/sh", {"-c", "printf 'one\\ntwo\\nthree\\n' | " + cat + " --connect " + address +
                                                      " --inner-tag 9 --stdin 1"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(sortedLines(piped.out),
            (std::vector<std::string>{"tag 9, 3 bytes: ONE", "tag 9, 3 bytes: TWO", "tag 9, 5 bytes: THREE"}));
}

#if QUORVEX_TEST_TLS
// Over tls+tcp: frames that arrive in one record are all printed before a --wait runs out
// (they wait decrypted, where a poll of the descriptor does not see them), and the end of
// standard input half-closes with close_notify, so the server still answers everything.
TEST(Cat, SpeaksTls) {
  const auto& pki = quorvex::testing::testPki();
  const quorvex::testing::PkiFiles files("cat");
  const std::string& ca = files.ca;
  const std::string& certificate = files.serverCertificate;
  const std::string& key = files.serverKey;

  // Two frames in one write: one record, the second decrypted while the first is printed.
  BackgroundProcess listening(
      cat, {"--listen", "tls+tcp://127.0.0.1:0", "--cert", certificate, "--key", key, "--wait", "1"});
  const std::string line = listening.readLine();
  ASSERT_TRUE(contains(line, "listening on tls+tcp://127.0.0.1:")) << line;
  const auto peer =
      quorvex::connect(line.substr(line.find("tls+tcp://")), {.tls = quorvex::testing::clientTls(pki.authority)});
  const quorvex::ByteBuffer first = quorvex::encodeForSend(quorvex::DataMessage(5, quorvex::ByteBuffer("first")));
  const quorvex::ByteBuffer second = quorvex::encodeForSend(quorvex::DataMessage(6, quorvex::ByteBuffer("second")));
  const std::span<const std::int8_t> both[] = {first.span(), second.span()};
  peer->sendGathered(both);
  std::string rest;
  EXPECT_EQ(listening.wait(&rest), 0);
  EXPECT_EQ(rest, "tag 5, 5 bytes: first\ntag 6, 6 bytes: second\n");

  BackgroundProcess server(QUORVEX_EXAMPLES_DIR "/quorvex-request-server",
                           {"tls+tcp://127.0.0.1:0", "--cert", certificate, "--key", key});
  const std::string serving = server.readLine();
  const std::string address = serving.substr(serving.find("tls+tcp://"));
  const auto piped = runProcess("/bin/sh", {"-c", "printf 'one\\ntwo\\n' | " + cat + " --connect " + address +
                                                      " --ca " + ca + " --inner-tag 9 --stdin 1"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(sortedLines(piped.out), (std::vector<std::string>{"tag 9, 3 bytes: ONE", "tag 9, 3 bytes: TWO"}));

  const auto untrusted = runProcess(cat, {"--connect", address, "--send", "1", "x"});  // the system's CAs only
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_TRUE(contains(untrusted.err, "certificate verify failed")) << untrusted.err;
}
#endif

TEST(Cat, ListensAndPrintsTextAndBinaryPayloads) {
  BackgroundProcess listening(cat, {"--listen", "tcp://127.0.0.1:0", "--count", "2"});
  const std::string line = listening.readLine();
  ASSERT_TRUE(contains(line, "listening on tcp://127.0.0.1:")) << line;
  const auto peer = quorvex::connect(line.substr(line.find("tcp://")));
  peer->send(quorvex::encodeForSend(quorvex::DataMessage(5, quorvex::ByteBuffer("hi there"))));
  const std::vector<std::int8_t> binary = {0, 1, -1};
  peer->send(quorvex::encodeForSend(quorvex::DataMessage(6, quorvex::ByteBuffer::copyOf(binary))));
  std::string rest;
  EXPECT_EQ(listening.wait(&rest), 0);
  EXPECT_EQ(rest, "tag 5, 8 bytes: hi there\ntag 6, 3 bytes: hex 0001ff\n");
}

TEST(Cat, RefusesArgumentsItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "usage: quorvex-cat"},
      {{}, 2, "give one of --connect and --listen"},
      {{"--connect"}, 2, "--connect needs an address"},
      {{"--connect", "tcp://127.0.0.1:1", "--send", "x", "y"}, 2, "--send needs a tag"},
      {{"--connect", "tcp://127.0.0.1:1", "--count", "-1"}, 2, "--count needs a number"},
      {{"--connect", "tcp://127.0.0.1:1", "--wait", "soon"}, 2, "--wait needs a number of seconds"},
      {{"--connect", "tcp://127.0.0.1:1", "--bogus"}, 2, "unknown argument: --bogus"},
      {{"--connect", "no-such-scheme"}, 2, "usage: quorvex-cat"},
      {{"--connect", "tcp://127.0.0.1:1"}, 1, "quorvex-cat: "},  // refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    const auto run = runProcess(cat, c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_TRUE(contains(run.out + run.err, c.says)) << run.out << run.err;
  }
}

}  // namespace
