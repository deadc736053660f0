/*
 * Answers a launcher query with at most one batch of rows. query() trims the text, asks the host
 * for its provider names and runs trigger_prompt() on each, so that a matching name yields a row
 * from ask_row(). It then takes one snapshot of the conversation, whose phase decides whether
 * transcript_row() adds a row after those. Both row builders finish in plugin_row(), which sets
 * the fields they share. Text offsets are byte offsets into UTF-8, so code that cuts a string
 * first checks for a character boundary.
 */
#include "agents/source.h"

#include "base/text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <variant>
#include <vector>

namespace tarvell::agents {

namespace {

using domain::PluginWidget;
namespace widget = domain::widget;

constexpr std::string_view kSourceId = "agent";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes outside A-Z compare as they are, so "É" does not match "é". Folding never changes a
// length, which is why unequal sizes can be rejected first.
bool ascii_fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// UTF-8 continuation bytes have the form 10xxxxxx. In "é" (C3 A9), C3 masks to C0 and starts a
// character, while A9 masks to 80 and does not.
bool is_char_start(unsigned char byte) { return (byte & 0xC0) != 0x80; }

// The code point at the start of `s` (U+FFFD for a broken sequence).
char32_t first_char(std::string_view s) {
  // U8_NEXT reads a byte before it looks at the length, so `s` must not be empty.
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

PluginWidget label(std::string text, bool bold, bool muted, bool small, bool pulse = false) {
  widget::Label l;
  l.text = std::move(text);
  l.bold = bold;
  l.muted = muted;
  l.small = small;
  l.pulse = pulse;
  return l;
}

PluginWidget markdown(std::string source, std::optional<std::size_t> reveal_from = std::nullopt,
                      std::optional<std::size_t> stream_len = std::nullopt) {
  widget::Markdown m;
  m.source = std::move(source);
  m.reveal_from = reveal_from;
  m.stream_len = stream_len;
  return m;
}

domain::RankedResult plugin_row(std::vector<domain::NamedAction> actions, std::string id,
                                PluginWidget widget, float score) {
  domain::PluginRow row;
  row.plugin = std::string(kSourceId);
  row.actions = std::move(actions);
  row.id = std::move(id);
  row.widget = std::move(widget);
  row.ranked = false;
  row.keep_open = true;
  return domain::RankedResult{std::move(row), score};
}

}  // namespace

std::optional<std::string_view> trigger_prompt(std::string_view text, std::string_view provider) {
  if (text.size() < provider.size()) return std::nullopt;
  // The size test guards the index: when both sizes are equal there is no byte after the name.
  if (text.size() > provider.size() &&
      !is_char_start(static_cast<unsigned char>(text[provider.size()])))
    return std::nullopt;
  if (!ascii_fold_equal(text.substr(0, provider.size()), provider)) return std::nullopt;
  std::string_view rest = text.substr(provider.size());
  // first_char() needs at least one byte, so this has to come before it.
  if (rest.empty()) return std::nullopt;
  // Rejects a longer word that merely begins with the name: "claudefix" leaves "fix", which starts
  // with "f".
  if (!text::is_white_space(first_char(rest))) return std::nullopt;
  std::string_view prompt = text::trim_start(rest);
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

std::string capitalize_provider(std::string_view provider) {
  if (provider.empty()) return {};
  std::int32_t end = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(provider.data()), end,
          static_cast<std::int32_t>(provider.size()), c);
  if (c < 0) return std::string(provider);
  // The mapping may lengthen the text, hence a string and not a single code point. For "ßot",
  // `end` is 2 and the result is "SS" plus "ot". The root locale keeps it independent of the
  // user's language; Turkish rules would turn "i" into a dotted capital.
  icu::UnicodeString first(c);
  first.toUpper(icu::Locale::getRoot());
  std::string out;
  first.toUTF8String(out);
  out.append(provider.substr(static_cast<std::size_t>(end)));
  return out;
}

// Only the visible title is capitalised. The id and the action keep the provider's own spelling,
// so "ai" and "AI" get different ids.
domain::RankedResult ask_row(const std::string& provider, std::string_view prompt) {
  widget::Row content;
  content.spread = false;
  content.children.push_back(
      label(fmt::format("Ask {}", capitalize_provider(provider)), true, false, false));
  content.children.push_back(label(std::string(prompt), false, true, false));
  domain::NamedAction action{std::string(kSourceId),
                             domain::invocation::Agent{provider, std::string(prompt)},
                             fmt::format("Ask {}", provider)};
  return plugin_row({std::move(action)}, fmt::format("agent:ask:{}", provider),
                    std::move(content), kAskScore);
}

domain::RankedResult transcript_row(const domain::ConversationSnapshot& snapshot) {
  const auto& messages = snapshot.messages;
  bool running = std::holds_alternative<domain::agent_phase::Running>(snapshot.phase);
  // The empty() test comes first because back() on an empty vector is undefined.
  bool thinking = running && (messages.empty() || messages.back().text.empty());

  widget::Column column;
  column.children.reserve(messages.size() + 1);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const domain::ChatMessage& message = messages[i];
    bool last = i + 1 == messages.size();
    if (last && thinking) break;  // the empty reply of the running turn
    if (message.role == domain::ChatRole::User) {
      // Sets a later user turn apart from the reply above it; the first message gets no spacer.
      if (i > 0) column.children.push_back(label("", false, false, true));
      widget::Row row;
      row.spread = true;
      row.children.push_back(label("", false, false, false));
      row.children.push_back(label(message.text, false, true, true));
      column.children.push_back(std::move(row));
    } else if (last && running) {
      std::size_t len = message.text.size();
      // The comparison keeps the unsigned subtraction from wrapping. 1000 bytes give 760; if that
      // is the second byte of a two-byte character, the loop below steps back to 759.
      std::size_t reveal_from = len > kRevealWindow ? len - kRevealWindow : 0;
      while (reveal_from > 0 && !is_char_start(static_cast<unsigned char>(message.text[reveal_from])))
        --reveal_from;
      // `len` leaves out the appended cursor mark: "Hello" is passed with a stream length of 5.
      column.children.push_back(markdown(message.text + "\u258d", reveal_from, len));
    } else {
      column.children.push_back(markdown(message.text));
    }
  }
  if (thinking) {
    column.children.push_back(label("thinking\u2026", false, true, false, /*pulse=*/true));
  } else if (const auto* failed = std::get_if<domain::agent_phase::Failed>(&snapshot.phase)) {
    column.children.push_back(label(failed->message, false, true, false));
  }

  std::vector<domain::NamedAction> actions;
  if (!running) {
    actions.push_back(domain::NamedAction{std::string(kSourceId), domain::invocation::NewConversation{},
                                          "New conversation"});
  }
  return plugin_row(std::move(actions), "agent:conversation", std::move(column),
                    running ? kRunningTranscriptScore : kTranscriptScore);
}

asio::awaitable<void> AgentResultSource::query(domain::SearchQuery query,
                                               async::CancellationToken cancel,
                                               domain::BatchSender sender) {
  // Checked before the host is touched, so a cancelled query costs it no calls.
  if (cancel.is_cancelled()) co_return;
  std::string_view text = text::trim(query.text);

  std::vector<domain::RankedResult> rows;
  bool named = false;
  for (const std::string& provider : host_->providers()) {
    std::optional<std::string_view> prompt = trigger_prompt(text, provider);
    // trigger_prompt() rejects a bare "claude", so the second test is what lets the name alone
    // bring up a finished conversation.
    if (prompt || ascii_fold_equal(text, provider)) named = true;
    if (prompt) rows.push_back(ask_row(provider, *prompt));
  }

  domain::ConversationSnapshot snapshot = host_->snapshot();
  // A running turn shows for whatever text, an idle one never. In the remaining phases the text
  // must be empty or name a provider.
  bool show = std::visit(
      [&](const auto& phase) {
        using Phase = std::decay_t<decltype(phase)>;
        if constexpr (std::is_same_v<Phase, domain::agent_phase::Running>) return true;
        else if constexpr (std::is_same_v<Phase, domain::agent_phase::Idle>) return false;
        else return text.empty() || named;
      },
      snapshot.phase);
  if (show) rows.push_back(transcript_row(snapshot));

  if (cancel.is_cancelled()) co_return;
  // Text that matches nothing still sends an empty batch; only empty text without rows sends none.
  if (rows.empty() && text.empty()) co_return;
  // A closed queue (the launcher dropped the query) is no error.
  // Named first: g++ 12 destroys an aggregate temporary inside a co_await expression twice.
  domain::ResultBatch batch{std::string(kSourceId), std::move(rows)};
  (void)co_await sender.send(std::move(batch));
}

}  // namespace tarvell::agents
