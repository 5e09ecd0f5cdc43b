// The example programs, run as processes: the demo's report, and client against server over TCP.
#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"

namespace {

using quorvex::testing::BackgroundProcess;
using quorvex::testing::runProcess;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Examples, DemoReportsWhatArrivedAndHowShutdownEnded) {
  const auto run = runProcess(QUORVEX_EXAMPLES_DIR "/quorvex-demo", {});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "tag 10   12 of 12:")) << run.out;
  EXPECT_TRUE(contains(run.out, "tag 20    2 of 12:")) << run.out;
  EXPECT_TRUE(contains(run.out, "tag 0    12 of 12:")) << run.out;
  EXPECT_TRUE(contains(run.out, "dropped by the manager")) << run.out;
  EXPECT_TRUE(contains(run.out, "Shutdown while the peer is still connected: returned normally")) << run.out;
  EXPECT_TRUE(contains(run.out, "threw QuorvexException: \"vundle socket error\"")) << run.out;
}

TEST(Examples, ClientGetsEveryReplyFromTheServerOverTcp) {
  BackgroundProcess server(QUORVEX_EXAMPLES_DIR "/quorvex-request-server", {"0", "--once"});
  const std::string listening = server.readLine();
  const auto colon = listening.rfind(':');
  ASSERT_NE(colon, std::string::npos) << listening;
  const std::string port = listening.substr(colon + 1);

  const auto client = runProcess(QUORVEX_EXAMPLES_DIR "/quorvex-request-client", {port, "50"});
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_TRUE(contains(client.out, "200 requests from 4 threads: 200 replies matched, 0 wrong or missing"))
      << client.out;

  std::string rest;
  EXPECT_EQ(server.wait(&rest), 0);
  EXPECT_TRUE(contains(rest, "200 requests answered")) << rest;
}

}  // namespace
