/*
 * Asks a chat model for a title based on the opening of a transcript and keeps the answer only if
 * it is usable after cleaning. generate_title sends the excerpt with the fixed prompt and passes
 * the reply to clean_title. Both limits count decoded characters, so accented text gets as much
 * room as plain ASCII.
 */
#include "speech/titles.h"

#include "base/text.h"
#include "speech/chat.h"

namespace parlix::transcription {
namespace {

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  char32_t c = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) pos += text::decode_char(s, pos, c);
  return n;
}

}  // namespace

std::string_view title_excerpt(std::string_view transcript) {
  std::size_t pos = 0;
  char32_t c = 0;
  for (std::size_t n = 0; n < kTitleExcerptChars && pos < transcript.size(); ++n) {
    pos += text::decode_char(transcript, pos, c);
  }
  return transcript.substr(0, pos);
}

std::optional<std::string> clean_title(std::string_view reply) {
  // Double quotes go first, so "'Plan'" becomes Plan, while '"Plan"' loses only its single quotes.
  std::string title(trim_char(trim_char(text::trim(reply), '"'), '\''));
  for (char& ch : title) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  const std::string_view cleaned = text::trim(title);
  if (cleaned.empty() || char_count(cleaned) > kTitleMaxChars) return std::nullopt;
  return std::string(cleaned);
}

std::optional<std::string> generate_title(const VendorConfig& config, std::string_view transcript,
                                          std::stop_token stop) {
  const std::string_view excerpt = title_excerpt(transcript);
  if (text::trim(excerpt).empty()) return std::nullopt;
  const auto reply = run_llm_raw(config, kTitlePrompt, excerpt, kTitleMaxTokens, stop);
  if (!reply) return std::nullopt;
  return clean_title(reply->text);
}

}  // namespace parlix::transcription
