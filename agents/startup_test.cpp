/*
 * Drives start_agents against a search limited to one folder, first without the tool and then with
 * the scripted fake. The conversation test runs three turns on one host and rewrites the script
 * before each, so their order matters: the second turn resumes the session id that the first one
 * reported. Turns finish in the background, so the test polls the phase, whose index is 2 after a
 * success and 3 after a failure.
 */
#include "agents/startup.h"

#include "agents/testing/fake_tool.h"
#include "base/log.h"

#include <gtest/gtest.h>

namespace tarvell::agents {
namespace {

using testing::FakeTool;
using testing::TempDir;
using testing::wait_until;
namespace fs = std::filesystem;

// Replaces the path and empties the home and fixed folders, so a real tool installed on the
// machine does not change the result.
ToolSearch search_in(const fs::path& dir) {
  ToolSearch search;
  search.path = dir.string();
  search.home.reset();
  search.fixed_dirs = {};
  return search;
}

TEST(StartAgents, NothingWithoutTheTool) {
  TempDir tmp;
  async::Runtime rt(1);
  log::Capture capture;
  EXPECT_FALSE(start_agents(tmp.path(), rt, search_in(tmp.path() / "nothing-here")).has_value());
  auto disabled = capture.find("claude CLI not available; agent command disabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].field("other")->value, "NotInstalled");
}

TEST(StartAgents, ConversationEndToEndWithTheFakeTool) {
  TempDir tmp;
  FakeTool fake(tmp.path() / "bin");
  async::Runtime rt(2);
  auto agents = start_agents(tmp.path() / "data", rt, search_in(fake.dir()));
  ASSERT_TRUE(agents.has_value());
  EXPECT_EQ(agents->host->providers(), std::vector<std::string>{"claude"});
  EXPECT_EQ(agents->source->id(), "agent");

  fake.script({
      R"(out {"type":"system","subtype":"init","session_id":"sess-9"})",
      R"(out {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Looking."}}})",
      R"(out {"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","name":"Read"}}})",
      R"(out {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Fine."}}})",
      R"(out {"type":"result","subtype":"success"})",
  });
  agents->host->start_turn("claude", "check it");
  ASSERT_TRUE(wait_until([&] { return agents->host->phase().index() == 2; }));
  auto snap = agents->host->snapshot();
  ASSERT_EQ(snap.messages.size(), 2u);
  // The first text delta ends its line before the tool note, and a blank line separates the note
  // from the next delta.
  EXPECT_EQ(snap.messages[1].text, "Looking.\n*used Read*\n\nFine.");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "data/agent"));

  // The next turn resumes the tool's session.
  fake.script({R"(out {"type":"result"})"});
  // The first run left its record behind and the phase may still be 2, so without this removal the
  // wait below could end before the second process has started.
  fs::remove(fake.dir() / "claude.record.json");
  agents->host->start_turn("claude", "and again");
  ASSERT_TRUE(wait_until([&] { return fake.ran() && agents->host->phase().index() == 2; }));
  auto args = fake.record()["args"].get<std::vector<std::string>>();
  ASSERT_GE(args.size(), 4u);
  // Only the tail is compared, which leaves the options before it free to change.
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"--resume", "sess-9", "--", "and again"}));

  // A turn whose tool fails shows its failure.
  fake.script({"err  no credit\\n", "exit 1"});
  agents->host->start_turn("claude", "third");
  ASSERT_TRUE(wait_until([&] { return agents->host->phase().index() == 3; }));
  // The error output is shown trimmed, after the exit status.
  EXPECT_EQ(agents->host->phase(), domain::AgentPhase(domain::agent_phase::Failed{
                                       "claude exited early: exit status: 1: no credit"}));
  rt.block_on(agents->host->shutdown());
}

}  // namespace
}  // namespace tarvell::agents
