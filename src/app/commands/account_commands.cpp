/*
 * Binds the page's account, activation and install-source commands to their bodies. A call is
 * decoded into a small parameter struct first. The e-mail and report bodies then build a JSON
 * object and send it through one shared helper, which words the failures, while the activation
 * commands go to the activation module directly. Each name registered here must also stand in the
 * command table, or the dispatcher refuses it.
 */
#include "app/commands/account_commands.h"

#include <system_error>

#include "app/account/account_service.h"
#include "app/account/activation.h"
#include "app/diagnostic_log.h"
#include "base/log.h"
#include "base/text.h"
#include "base/try.h"

namespace parlix::app::commands {
namespace {

namespace fs = std::filesystem;

// session_date has no value when the page sent null or left the key out.
struct EmailParams {
  std::string recipient;
  std::string session_title;
  std::optional<std::string> session_date;
  std::string summary_md;
};

struct ReportParams {
  std::string category;
  std::string message;
};

// TRY leaves at the first argument that fails, so with several bad ones the page hears of the
// earliest in this order.
ArgResult<EmailParams> email_params(const CommandArgs& args) {
  auto recipient = TRY(args.text("recipient"));
  auto title = TRY(args.text("sessionTitle"));
  auto date = TRY(args.optional_text("sessionDate"));
  auto summary = TRY(args.text("summaryMd"));
  return EmailParams{std::move(recipient), std::move(title), std::move(date), std::move(summary)};
}

ArgResult<ReportParams> report_params(const CommandArgs& args) {
  auto category = TRY(args.text("category"));
  auto message = TRY(args.text("message"));
  return ReportParams{std::move(category), std::move(message)};
}

// One POST of the account service whose failures read "<failure> (<status>): <body>".
CommandResult post_to_account(const CommandContext& c, std::string path, json::Json body, std::string_view failure) {
  auto sent = account::send(c.credentials(), {http::Method::post, std::move(path), std::move(body)}, c.shutdown);
  // The service's reply is dropped on success; the page gets null.
  if (sent) return nullptr;
  const auto& e = sent.error();
  // A status failure has a reply body to quote. The other kinds give their message alone, without
  // the `failure` prefix.
  if (e.kind == account::AccountError::Kind::status)
    return std::unexpected(fmt::format("{} ({}): {}", failure, e.message, e.body));
  return std::unexpected(e.message);
}

CommandResult send_summary_email(const CommandContext& c, const EmailParams& p) {
  // Tested before the body is built, so a malformed address causes no request.
  if (!is_email_address(p.recipient))
    return std::unexpected(fmt::format("Invalid e-mail address: {}", text::excerpt(p.recipient)));
  json::Json body = json::Json::object();
  body["device_id"] = account::account_id();
  body["recipient"] = p.recipient;
  // Without a date the key is left out of the body rather than sent as null.
  if (p.session_date) body["session_date"] = *p.session_date;
  body["session_title"] = p.session_title;
  body["summary_md"] = p.summary_md;
  return post_to_account(c, "/api/email/send-summary", std::move(body), "Email send failed");
}

CommandResult submit_report(const CommandContext& c, const ReportParams& p) {
  json::Json body = json::Json::object();
  body["app_version"] = PARLIX_VERSION;
  body["category"] = p.category;
  body["device_id"] = account::account_id();
  body["message"] = p.message;
  return post_to_account(c, "/api/report", std::move(body), "Report failed");
}

// Whether a report can reach the account service (its credential is stored) and where the
// diagnostic log is, for the report dialog to say before the user writes.
CommandResult get_report_status(const CommandContext& c) {
  const auto secret = account::account_secret(c.credentials());
  // A stored but empty secret counts as unable to send, and so does a lookup that gives no value;
  // neither is an error to the page.
  return json::Json{{"can_send", secret.has_value() && !secret->empty()},
                    {"log_path", (diagnostic_log_folder() / "debug.log").string()}};
}

// On Linux /proc/self/exe links to the running executable. The error_code overload turns a failed
// read into an error text instead of an exception.
CommandResult is_microsoft_store_install() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("current_exe failed: " + ec.message());
  return is_store_install_path(text::from_utf8_lossy(exe.string()));
}

}  // namespace

// Lower-casing first lets one needle match any letter case. The separators belong to the needle,
// so "/opt/WindowsApps/x" matches while "/opt/windowsapps-old/x" and a path that ends in the
// folder name do not.
bool is_store_install_path(std::string_view path) {
  const std::string lower = text::to_lower(path);
  return lower.find("\\windowsapps\\") != std::string::npos || lower.find("/windowsapps/") != std::string::npos;
}

// The domain needs no dot: "a@b" passes (at = 1, size 3), while "a@" fails because at + 1 equals
// the size 2.
bool is_email_address(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
  if (text.find('@', at + 1) != std::string_view::npos) return false;
  // The unsigned type matters: as signed chars, UTF-8 bytes above 0x7f would be negative and fall
  // under the `<= ' '` test.
  for (const unsigned char ch : text)
    if (ch <= ' ' || ch == 0x7f || ch == ',' || ch == ';' || ch == '<' || ch == '>') return false;
  return true;
}

void register_account_commands(CommandDispatcher& d, const SharedContext& context) {
  // `c` is a reference, but the [c] captures below copy the shared_ptr, so the handlers keep the
  // context alive.
  const auto& c = context;
  d.add<EmailParams>("send_summary_email", email_params,
                     [c](const EmailParams& p) { return send_summary_email(*c, p); });
  d.add<ReportParams>("submit_report", report_params, [c](const ReportParams& p) { return submit_report(*c, p); });
  d.add<NoArgs>("get_report_status", no_args, [c](NoArgs) { return get_report_status(*c); });
  d.add<NoArgs>("is_microsoft_store_install", no_args, [](NoArgs) { return is_microsoft_store_install(); });
  d.add<NoArgs>("get_activation_status", no_args, [c](NoArgs) -> CommandResult {
    auto status = TRY(activation::get_activation_status(c->credentials(), c->shutdown));
    return activation::to_json(status);
  });
  d.add<NoArgs>("reset_activation", no_args, [c](NoArgs) -> CommandResult {
    // A failed reset returns here, before the event, so listeners are not told of a reset that did
    // not happen.
    TRY(activation::reset_activation(c->credentials(), c->shutdown));
    if (c->app) c->app->emit("activation-updated", "reset");
    return nullptr;
  });
  // A failed mark is logged and still answered with null. The page sees an error here when the
  // "feature" argument itself is missing or not a string.
  d.add<TextArg>("mark_activation_feature", text_arg("feature"), [c](TextArg p) -> CommandResult {
    if (auto marked = activation::mark_activation(c->credentials(), account::account_id(), p.value, c->shutdown);
        !marked)
      log::line("activation", "mark '{}' failed: {}", p.value, marked.error());
    return nullptr;
  });
}

}  // namespace parlix::app::commands
