/*
 * Answers a request with one fixed HTML page telling the user that the application's resource
 * files are missing or damaged. The whole page, styles included, is a constant in the binary, so
 * sending it reads nothing from disk and cannot fail for the reason it reports. The single
 * function sets the content type, then the status, then writes the body, and keeps no state
 * between calls.
 */
#include <string_view>

#include "core/plugins/tolvan-agent-plugin/plugin/master/routes.h"

namespace tolvan::master {
namespace {

// Shown when the page's own files are missing: self-contained, no script and
// no external resource, since nothing else can be relied on then.
constexpr std::string_view kFallbackHtml =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"color-scheme\" content=\"light dark\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Resources Unavailable</title>\n"
    "<style>\n"
    "html, body { height: 100%; margin: 0; }\n"
    "body {\n"
    "  display: flex; align-items: center; justify-content: center;\n"
    "  font-family: -apple-system, \"Segoe UI\", Roboto, \"Helvetica Neue\", Arial, sans-serif;\n"
    "  background: linear-gradient(135deg, #eef2f7 0%, #dde6f3 50%, #f6efe9 100%);\n"
    "  color: #1f2937;\n"
    "}\n"
    ".card {\n"
    "  box-sizing: border-box; width: calc(100% - 48px); max-width: 520px;\n"
    "  margin: 24px; padding: 36px 40px;\n"
    "  background: rgba(255, 255, 255, 0.92);\n"
    "  border: 1px solid rgba(255, 255, 255, 0.7);\n"
    "  border-radius: 16px;\n"
    "  box-shadow: 0 18px 50px rgba(31, 41, 55, 0.14), 0 2px 6px rgba(31, 41, 55, 0.08);\n"
    "  text-align: center;\n"
    "  overflow-wrap: break-word;\n"
    "}\n"
    ".badge {\n"
    "  display: inline-block; padding: 4px 12px; margin-bottom: 18px;\n"
    "  font-size: 12px; font-weight: 600; letter-spacing: .06em; text-transform: uppercase;\n"
    "  color: #9a3412; background: #ffedd5; border: 1px solid #fed7aa; border-radius: 99px;\n"
    "}\n"
    "h1 { margin: 0 0 14px; font-size: 22px; line-height: 1.35; font-weight: 600; }\n"
    "p { margin: 0; font-size: 15px; line-height: 1.6; color: #4b5563; }\n"
    "@media (max-width: 480px) {\n"
    "  .card { padding: 28px 22px; border-radius: 12px; }\n"
    "  h1 { font-size: 19px; }\n"
    "}\n"
    "@media (prefers-color-scheme: dark) {\n"
    "  body { background: linear-gradient(135deg, #111827 0%, #1f2937 55%, #2b2230 100%); color: #f3f4f6; }\n"
    "  .card { background: rgba(31, 41, 55, 0.92); border-color: rgba(255, 255, 255, 0.08); }\n"
    "  .badge { color: #fdba74; background: rgba(154, 52, 18, 0.25); border-color: rgba(253, 186, 116, 0.35); }\n"
    "  p { color: #d1d5db; }\n"
    "}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<main class=\"card\" role=\"note\">\n"
    "<div class=\"badge\">Resource Warning</div>\n"
    "<h1>Required resource files are unavailable.</h1>\n"
    "<p>Some required resource files of this application are missing or damaged. Please restore the application resources and reload the page. If the problem persists, reinstall the application.</p>\n"
    "</main>\n"
    "</body>\n"
    "</html>\n";

}  // namespace

void serveStaticFallbackHTML(http::ResponseWriter& w) {
  // Header fields travel ahead of the body, so the type is set before anything is sent. Its
  // charset must agree with the meta tag inside the page.
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // The page goes out as a normal success, so a client that looks only at the status code cannot
  // tell it from the real page.
  w.WriteHeader(200);
  // The view points at a string literal, which lives as long as the program, so the bytes stay
  // valid however long the writer needs them.
  w.Write(kFallbackHtml);
}

}  // namespace tolvan::master
