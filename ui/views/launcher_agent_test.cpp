// Agent conversation mode with the real agent runtime, which runs the fake
// agent tool as a real child process: the captured field, the pump on the
// manual clock, further turns, Escape and the ways out of the mode.
#include "ui/views/launcher_actions_fixture.h"

#include "agents/claude_cli.h"
#include "agents/runtime.h"
#include "agents/source.h"
#include "agents/testing/fake_tool.h"

namespace tarvell::ui::views {
namespace {

using namespace testing;

constexpr const char* kInit = R"(out {"type":"system","subtype":"init","session_id":"sess-1"})";
constexpr const char* kResult = R"(out {"type":"result","subtype":"success","is_error":false})";
std::string text_line(const std::string& text) {
  return R"(out {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
         text + R"("}}})";
}

class LauncherAgentTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    tool.emplace(base_ / "bin");
    // Each turn answers, then waits for the test's "go" file before it ends.
    tool->script({kInit, text_line("hello"), "wait_file " + go().string(), kResult});
    agents = agents::AgentRuntime::create(
        {std::make_shared<agents::ClaudeCli>(base_ / "agent", tool->tool())}, {"claude"},
        actions_runtime().executor());
    agent_host = agents;
    extra_sources.push_back(std::make_shared<agents::AgentResultSource>(agents));
    file = base_ / "note.txt";
    std::ofstream(file) << "x";
    fixed->set({file_row(file, 0.5f)});
  }
  void TearDown() override {
    std::ofstream(go()) << "";
    EXPECT_TRUE(wait([&] { return !running(); }));
    ActionsTest::TearDown();
    actions_runtime().block_on(agents->shutdown());
  }
  fs::path go() const { return base_ / "go"; }
  bool running() { return std::holds_alternative<domain::agent_phase::Running>(agents->phase()); }
  bool only_agent_rows() {
    return std::ranges::all_of(v().rows, [](const SharedRow& r) {
      const auto* p = std::get_if<domain::PluginRow>(&r->item);
      return p && p->plugin == "agent";
    });
  }
  // Asks through the agent source's Ask row, as the user does.
  void ask(const std::string& prompt) {
    query("claude " + prompt);
    select(index_of_plugin("agent"));
    press(Qt::Key_Return);
    ASSERT_EQ(v().conversation, std::optional<std::string>("claude"));
  }
  void pump_pass() {
    h.clock->advance(kAgentPumpPause);
    h.app.run_until_idle();
  }

  std::optional<agents::testing::FakeTool> tool;
  std::shared_ptr<agents::AgentRuntime> agents;
  fs::path file;
};

TEST_F(LauncherAgentTest, AnAskCapturesTheFieldAndOnlyTheAgentAnswers) {
  open();
  ask("hi");
  EXPECT_EQ(text(), "");
  ASSERT_TRUE(v().input.read().placeholder_override);
  EXPECT_EQ(*v().input.read().placeholder_override, "message claude — esc to leave");
  EXPECT_TRUE(running());
  settle();
  EXPECT_FALSE(v().rows.empty());
  EXPECT_TRUE(only_agent_rows()) << "the file source is not asked";

  auto gen = v().generation;
  type('a');
  EXPECT_EQ(text(), "a");
  EXPECT_EQ(v().generation, gen) << "typing while captured runs no query";

  // The pump: its first pass comes 100 ms after the turn started.
  h.clock->advance(kAgentPumpPause - 1ms);
  h.app.run_until_idle();
  EXPECT_EQ(v().generation, gen);
  h.clock->advance(1ms);
  h.app.run_until_idle();
  EXPECT_EQ(v().generation, gen + 1) << "one refresh";
  EXPECT_TRUE(v().scroll.state().to_bottom) << "the list scrolls to its end while the turn runs";
  settle();
  // Several changes (the reply's events) within one pause fold into one pass.
  ASSERT_TRUE(wait([&] { return agents->snapshot().messages.back().text == "hello"; }));
  gen = v().generation;
  pump_pass();
  pump_pass();
  EXPECT_LE(v().generation, gen + 1) << "at most once per 100 ms";
  settle();

  // Escape stops the turn and keeps the conversation.
  press(Qt::Key_Escape);
  ASSERT_TRUE(wait([&] { return !running(); }));
  EXPECT_EQ(v().conversation, std::optional<std::string>("claude"));
  EXPECT_EQ(text(), "a");
  // The settled turn's last changes may reach the pump at any point: the
  // clock moves on until the pump has made its last pass.
  EXPECT_TRUE(wait([&] {
    h.clock->advance(kAgentPumpPause);
    return !v().agent_pump || v().agent_pump->finished();
  })) << "the pump ends once the turn settled";

  // The remaining layers: the text, the conversation, the window.
  press(Qt::Key_Escape);
  EXPECT_EQ(text(), "");
  EXPECT_TRUE(v().conversation);
  press(Qt::Key_Escape);
  EXPECT_FALSE(v().conversation);
  EXPECT_FALSE(v().input.read().placeholder_override) << "the default placeholder is back";
  EXPECT_TRUE(window->visible());
  press(Qt::Key_Escape);
  EXPECT_FALSE(window->visible());
}

TEST_F(LauncherAgentTest, FurtherTurnsAndBackspaceOutOfARunningTurn) {
  open();
  ask("hi");
  settle();
  type('b');
  press(Qt::Key_Return);
  EXPECT_EQ(agents->snapshot().prompt, "b") << "a second message while the first runs is a new turn";
  EXPECT_EQ(text(), "");
  EXPECT_TRUE(running());
  auto gen = v().generation;
  settle();
  pump_pass();
  EXPECT_GT(v().generation, gen) << "and its own pump";
  settle();

  press(Qt::Key_Backspace);
  EXPECT_FALSE(v().conversation) << "backspace on the empty field leaves the conversation";
  EXPECT_TRUE(running()) << "without stopping the turn";
  settle();
  EXPECT_FALSE(only_agent_rows()) << "the search is an ordinary one again";
}

TEST_F(LauncherAgentTest, WhiteSpaceActivatesTheSelectedRowAndLeavingKeepsTheText) {
  open();
  ask("hi");
  std::ofstream(go()) << "";
  ASSERT_TRUE(wait([&] { return !running(); }));
  pump_pass();
  settle();
  // The finished transcript offers a new conversation as its primary action.
  select(index_of_plugin("agent"));
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.input.update(cx.app(), [](QueryInput& q, gui::Cx<QueryInput>& qcx) { q.set_text_silent("   ", qcx); });
  });
  press(Qt::Key_Return);
  EXPECT_TRUE(agents->snapshot().messages.empty()) << "Enter activated the row instead of sending";
  EXPECT_FALSE(running()) << "and sent no turn";
  EXPECT_TRUE(v().conversation) << "the field stays captured";

  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.input.update(cx.app(), [](QueryInput& q, gui::Cx<QueryInput>& qcx) { q.set_text_silent("note", qcx); });
    EXPECT_TRUE(lv.leave_conversation(cx));
    EXPECT_FALSE(lv.leave_conversation(cx)) << "nothing left to leave";
  });
  EXPECT_EQ(text(), "note");
  settle();
  EXPECT_FALSE(only_agent_rows()) << "the search runs on what the user typed";
}

TEST_F(LauncherAgentTest, OpeningSettingsLeavesTheConversationFirst) {
  open();
  ask("hi");
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) { lv.open_settings(*window, cx); });
  EXPECT_FALSE(v().conversation);
  EXPECT_EQ(text(), "settings ");
}

TEST_F(LauncherAgentTest, WithoutAnAgentHostNothingIsCaptured) {
  open();
  with_view([](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.deps.agent_host.reset();
    EXPECT_FALSE(lv.send_turn("claude", "hi", cx));
    EXPECT_FALSE(lv.send_captured_draft(cx));
  });
  EXPECT_FALSE(v().conversation);
}

}  // namespace
}  // namespace tarvell::ui::views
