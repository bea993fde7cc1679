#pragma once
// Short session titles suggested by a chat model from the start of a transcript. The title is
// returned as the model wrote it, cleaned of quotes and line breaks; making it safe as part of
// a file name is the rename's job.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "speech/vendor_config.h"

namespace parlix::transcription {

inline constexpr std::string_view kTitlePrompt =
    "You write concise titles. Given a transcript excerpt, reply with a short 3-6 word title that "
    "summarises what it is about, in the SAME language as the excerpt. Reply with ONLY the title "
    "\u2014 no surrounding quotes, no trailing punctuation, no explanation.";
inline constexpr std::size_t kTitleExcerptChars = 1500;
inline constexpr std::size_t kTitleMaxChars = 70;
inline constexpr unsigned kTitleMaxTokens = 24;

// The first 1500 characters (not bytes) of the transcript.
std::string_view title_excerpt(std::string_view transcript);

// Trims, strips double quotes and then single quotes from both ends, turns line breaks into
// blanks and trims again; nothing when the result is empty or longer than 70 characters.
std::optional<std::string> clean_title(std::string_view reply);

// A title for the session from the start of its transcript, or nothing: a blank excerpt sends
// no request, and every failure, an empty reply and an over-long one all mean no title.
std::optional<std::string> generate_title(const VendorConfig& config, std::string_view transcript,
                                          std::stop_token stop = {});

}  // namespace parlix::transcription
