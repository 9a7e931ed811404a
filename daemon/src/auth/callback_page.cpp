/*
 * Renders the HTML page shown at the sign-in callback in one of three languages, and a
 * length-limited log form of arbitrary text. auth_callback_page picks a Language by exact code and
 * falls back to the last entry. It logs an unknown code through loggable_error. The state variant
 * then chooses the text set and accent colour, and the results fill kPage's placeholders in order.
 */
#include "auth/callback_page.h"

#include <array>

#include "fmt/format.h"
#include "ormavel/core/log_seam.h"
#include "ormavel/core/text/html_escape.h"

namespace ormavel::daemon::auth {

namespace {

struct Texts {
  std::string_view title;
  std::string_view first;  // empty for the error page, which shows the error
  std::string_view second;
};

struct Language {
  std::string_view code;
  Texts in_progress;
  Texts error;
  Texts not_active;
};

// Order matters: the last entry is the fallback for any unknown code.
constexpr std::array<Language, 3> kLanguages = {{
    {"sk",
     {"Autorizácia prebieha", "Ormavel dokončí prihlásenie po potvrdení na serveri.",
      "Môžete zavrieť toto okno a vrátiť sa do aplikácie Ormavel."},
     {"Chyba autorizácie", "", "Zatvorte toto okno a skúste to znova."},
     {"Neplatná odpoveď", "Táto autorizácia už nie je aktívna.", "Vráťte sa do aplikácie Ormavel a skúste to znova."}},
    {"cs",
     {"Autorizace probíhá", "Ormavel dokončí přihlášení po potvrzení na serveru.",
      "Toto okno můžete zavřít a vrátit se do aplikace Ormavel."},
     {"Chyba autorizace", "", "Zavřete toto okno a zkuste to znovu."},
     {"Neplatná odpověď", "Tato autorizace již není aktivní.", "Vraťte se do aplikace Ormavel a zkuste to znovu."}},
    {"en",
     {"Authorization in progress", "Ormavel will finish signing in once the server confirms.",
      "You can close this window and return to the Ormavel app."},
     {"Authorization error", "", "Close this window and try again."},
     {"Invalid response", "This authorization is no longer active.", "Return to the Ormavel app and try again."}},
}};

constexpr std::string_view kProductName = "Ormavel";
constexpr std::string_view kBlue = "#2563eb";
constexpr std::string_view kRed = "#dc2626";
// Counts characters as loggable_error counts them, not bytes.
constexpr std::size_t kMaxLoggedError = 200;

// Seven placeholders, in order: lang, product, title, accent colour, heading, first and second
// paragraph. Doubled braces print single literal braces.
constexpr std::string_view kPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"{}\">\n"
    "<head>\n"
    "    <meta charset=\"utf-8\">\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "    <title>{} \u2013 {}</title>\n"
    "    <style>\n"
    "        :root {{ color-scheme: light; }}\n"
    "        body {{ font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; display: flex; "
    "justify-content: center; align-items: center; min-height: 100vh; margin: 0; padding: 16px; box-sizing: "
    "border-box; background: #f3f4f6; color: #4b5563; }}\n"
    "        main {{ max-width: 448px; width: 100%; box-sizing: border-box; padding: 32px; background: #ffffff; "
    "border: 1px solid #e5e7eb; border-top: 4px solid {}; border-radius: 8px; box-shadow: 0 10px 15px -3px "
    "rgba(0,0,0,0.1), 0 4px 6px -4px rgba(0,0,0,0.1); }}\n"
    "        h1 {{ margin: 0 0 12px; font-size: 20px; font-weight: 600; color: #111827; }}\n"
    "        p {{ margin: 0 0 8px; line-height: 1.5; }}\n"
    "        p:last-child {{ margin-bottom: 0; }}\n"
    "    </style>\n"
    "</head>\n"
    "<body>\n"
    "    <main>\n"
    "        <h1>{}</h1>\n"
    "        <p>{}</p>\n"
    "        <p>{}</p>\n"
    "    </main>\n"
    "</body>\n"
    "</html>";

// Bytes of one UTF-8 character starting with `lead`.
std::size_t char_length(unsigned char lead) {
  // Any byte below 0xC0 counts as 1, so stray continuation bytes count as one character each. For
  // example, 0xC3 gives 2 and 0xE2 gives 3.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

// Each control byte or DEL becomes "\xNN" and counts as one character. Other bytes are copied
// whole as UTF-8 characters. The ellipsis is added only if text remains after 200 characters: 200
// 'a' come out unchanged, and 201 give 200 'a' plus "...".
std::string loggable_error(std::string_view text) {
  std::string out;
  std::size_t characters = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (characters == kMaxLoggedError) return out + "...";
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else {
      // Clips a truncated sequence at the end so substr and the index never pass the text.
      const std::size_t n = std::min(char_length(c), text.size() - i);
      out.append(text.substr(i, n));
      i += n;
    }
    ++characters;
  }
  return out;
}

// The language match is exact and case-sensitive, so "EN" falls back to the last entry and is
// logged. Only chosen->code reaches the page, never the caller's string.
std::string auth_callback_page(std::string_view language, const CallbackPageState& state) {
  const Language* chosen = &kLanguages.back();
  bool known = false;
  for (const auto& l : kLanguages) {
    if (l.code == language) {
      chosen = &l;
      known = true;
    }
  }
  if (!known) {
    core::log_line(core::LogLevel::Warn, "ormavel_daemon::api::handlers::auth",
                   fmt::format("Unknown preferred language '{}' for auth callback page", loggable_error(language)));
  }
  const Texts* texts = &chosen->in_progress;
  std::string first;
  std::string_view colour = kBlue;
  if (const auto* error = std::get_if<CallbackError>(&state)) {
    texts = &chosen->error;
    // Only the error state shows caller-supplied text, so only it is HTML-escaped.
    first = core::text::escape_html(error->text);
    colour = kRed;
  } else if (std::holds_alternative<CallbackNotActive>(state)) {
    texts = &chosen->not_active;
    colour = kRed;
  }
  // In-progress and not-active states take their first paragraph from the table.
  if (!std::holds_alternative<CallbackError>(state)) first = std::string(texts->first);
  // fmt::runtime skips compile-time checking of kPage, so the argument count must match its seven
  // placeholders.
  return fmt::format(fmt::runtime(kPage), chosen->code, kProductName, texts->title, colour, texts->title, first,
                     texts->second);
}

}  // namespace ormavel::daemon::auth
