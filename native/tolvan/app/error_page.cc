/*
 * Builds the error page as a single data: URL, so showing it needs no server.
 * BuildErrorPageDataUrl copies the template, fills its three placeholders through ReplaceAll and
 * encodes the result. The page's script uses the bridge's functions where they exist and falls
 * back to plain browser calls for Reload and Exit. It moves the window by subtracting the press
 * position from the pointer's screen position: a press at (100, 50) followed by a pointer at (400,
 * 300) puts the window at (300, 250).
 */
#include "native/tolvan/app/error_page.h"

#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "native/tolvan/shell/settings.h"

namespace tolvan::shell {

// Fixed sizes in the message column keep the layout the same whatever the
// fonts: the buttons sit at the same place in every 850 x 550 window.
const char* const kErrorPageTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tolvan Error</title>
<style>
html, body { margin: 0; height: 100%; overflow: hidden; background: #000; color: #fff;
  font-family: "DejaVu Sans", Arial, sans-serif; cursor: default;
  user-select: none; -webkit-user-select: none; }
.stage { position: relative; height: 100vh;
  background: repeating-linear-gradient(45deg, rgba(255, 48, 48, 0.35) 0 1px, transparent 1px 14px), #000; }
.veil { position: absolute; inset: 0; background: rgba(0, 0, 0, 0.55); }
.grid { position: relative; box-sizing: border-box; height: 100%; padding: 0 64px; display: grid;
  grid-template-columns: 1fr 1fr; align-items: center; }
.message { height: 274px; }
h1 { margin: 0; height: 150px; overflow: hidden; font-size: 18px; line-height: 25px; font-weight: 600;
  user-select: text; -webkit-user-select: text; cursor: text; }
.line { margin: 0; height: 28px; line-height: 28px; font-size: 14px; color: rgba(255, 255, 255, 0.8); }
.actions { display: flex; gap: 16px; margin-top: 24px; height: 44px; }
button { width: 120px; height: 44px; padding: 0; background: transparent; color: #fff; border: 1px solid #fff;
  font-size: 15px; cursor: pointer; }
button:hover { background: #fff; color: #000; }
.word { text-align: right; font-size: 110px; font-weight: 800; color: rgba(255, 255, 255, 0.9); }
@media (max-width: 700px) { .grid { grid-template-columns: 1fr; } .word { display: none; } }
</style>
</head>
<body>
<section class="stage">
<div class="veil"></div>
<div class="grid">
<div class="message">
<h1 id="heading">The app could not be loaded due to a network error. Please check your internet connection and try again later.</h1>
<p class="line">Client v{{CLIENT_VERSION}} | {{SYSTEM_ARCH}}</p>
<p class="line">The local service is currently unavailable.</p>
<div class="actions"><button id="reload-btn" type="button">Reload</button><button id="exit-btn" type="button">Exit</button></div>
</div>
<div class="word">Error</div>
</div>
</section>
<script>
(function () {
  var reloadUrl = "{{RELOAD_URL}}";
  var bridge = typeof tolvan === "object" && tolvan ? tolvan : null;
  document.getElementById("reload-btn").addEventListener("click", function () {
    if (bridge && typeof bridge.loadApp === "function") {
      bridge.loadApp(reloadUrl);
    } else {
      window.location.replace(reloadUrl);
    }
  });
  // WebKit ignores window.close() once the window has shown an earlier page.
  document.getElementById("exit-btn").addEventListener("click", function () {
    if (bridge && typeof bridge.exit === "function") {
      bridge.exit();
    } else {
      window.close();
    }
  });
  if (bridge && typeof bridge.setBounds === "function") {
    var grab = null;
    document.getElementById("heading").addEventListener("mousedown", function (e) { e.stopPropagation(); });
    document.addEventListener("mousedown", function (e) {
      if (e.button !== 0 || (e.target.closest && e.target.closest("button"))) return;
      grab = { x: e.clientX, y: e.clientY };
    });
    document.addEventListener("mousemove", function (e) {
      if (!grab) return;
      if (!e.buttons) { grab = null; return; }
      bridge.setBounds(e.screenX - grab.x, e.screenY - grab.y, window.innerWidth, window.innerHeight);
    });
    document.addEventListener("mouseup", function () { grab = null; });
  }
  if (bridge && typeof bridge.show === "function") bridge.show();
})();
</script>
</body>
</html>
)HTML";

void ReplaceAll(std::string& text, const std::string& placeholder, const std::string& replacement) {
  // An empty placeholder is found at every position, so without this return the loop would insert
  // text without end.
  if (placeholder.empty()) return;
  // The search resumes after the inserted text. Replacing "a" with "aa" in "ab" gives "aab" and
  // goes on from index 2, so the loop ends even though the replacement holds the placeholder.
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + replacement.size())) {
    text.replace(at, placeholder.size(), replacement);
  }
}

// Works byte by byte. The escaped characters are all ASCII, so the bytes of a longer UTF-8
// character pass through unchanged.
std::string EscapeScriptString(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      // A closing script tag inside the text would end the script element even within a string,
      // because HTML looks for the tag before the script is parsed. As \x3C the character reaches
      // the string without being seen as a tag.
      case '<': out += "\\x3C"; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string BuildErrorPageDataUrl(const std::string& reloadUrl) {
  // A fresh copy for each call; the shared template keeps its placeholders.
  std::string page = kErrorPageTemplate;
  ReplaceAll(page, "{{CLIENT_VERSION}}", std::to_string(kBuiltInBackendVersion));
  ReplaceAll(page, "{{SYSTEM_ARCH}}", "Linux-x64");
  // The address is filled in last, so text in it that looks like one of the other placeholders is
  // left alone. It must be escaped because the template puts it between double quotes in the
  // script.
  ReplaceAll(page, "{{RELOAD_URL}}", EscapeScriptString(reloadUrl));
  // Base64 can contain "+", "/" and "=", which the escape turns into %2B, %2F and %3D.
  return "data:text/html;base64," + strutil::UriComponentEscape(util::Base64StdEncode(page));
}

}  // namespace tolvan::shell
