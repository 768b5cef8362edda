/*
 * Holds the process's single back-end and forwards window creation, view creation and task posting
 * to it, so callers reach an engine only through the Platform interface. SetPlatform has to run
 * before any of these forwards, because CurrentPlatform throws while the slot is empty. The rest
 * works without a back-end: tolerant reads of message values, the sorting of file dialog filters,
 * and an in-memory preference store that checks each write.
 */
#include "native/tolvan/browser/browser.h"

#include <stdexcept>

namespace tolvan::browser {
namespace {

std::shared_ptr<Platform>& Slot() {
  static std::shared_ptr<Platform> p;
  return p;
}

}  // namespace

bool Value::GetBool() const { return std::holds_alternative<bool>(v) && std::get<bool>(v); }

int Value::GetInt() const {
  if (auto* i = std::get_if<int>(&v)) return *i;
  // The range test comes before the cast because converting an out-of-range double to int is
  // undefined. NaN fails both comparisons, so it gives 0 as well; 3.9 gives 3 and -3.9 gives -3.
  if (auto* d = std::get_if<double>(&v)) return *d >= -2147483648.0 && *d <= 2147483647.0 ? int(*d) : 0;
  return 0;
}

double Value::GetDouble() const {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<int>(&v)) return *i;
  return 0;
}

std::string Value::GetString() const {
  auto* s = std::get_if<std::string>(&v);
  return s ? *s : "";
}

ListValue Value::GetList() const {
  auto* l = std::get_if<ListValue>(&v);
  return l ? *l : ListValue{};
}

DictionaryValue Value::GetDictionary() const {
  auto* d = std::get_if<DictionaryValue>(&v);
  return d ? *d : DictionaryValue{};
}

std::vector<std::string> DragData::GetFilePaths() const {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

FileDialogFilter FileDialogFilterOf(const std::vector<std::string>& acceptFilters) {
  FileDialogFilter f;
  for (const auto& raw : acceptFilters) {
    size_t b = raw.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    std::string piece = raw.substr(b, raw.find_last_not_of(" \t\r\n") - b + 1);
    size_t slash = piece.find('/');
    if (piece.size() > 1 && piece[0] == '.' && piece.find_first_of("/*?[") == std::string::npos) {
      f.patterns.push_back("*" + piece);
    } else if (slash != std::string::npos && slash > 0 && slash + 1 < piece.size() &&
               piece.find('/', slash + 1) == std::string::npos) {
      f.mimeTypes.push_back(piece);
    } else {
      continue;
    }
    f.label += (f.label.empty() ? "" : ", ") + piece;
  }
  return f;
}

void SetPlatform(std::shared_ptr<Platform> p) { Slot() = std::move(p); }

// The reference does not share ownership: replacing the platform can destroy the object behind it,
// so don't keep it across SetPlatform.
Platform& CurrentPlatform() {
  if (!Slot()) throw std::logic_error("no browser back-end set");
  return *Slot();
}

std::shared_ptr<Window> Window::CreateTopLevelWindow(const std::shared_ptr<WindowDelegate>& delegate) {
  return CurrentPlatform().CreateTopLevelWindow(delegate);
}

std::shared_ptr<BrowserView> BrowserView::GetForBrowser(const std::shared_ptr<Browser>& browser) {
  // A null browser is answered here, without needing a platform.
  return browser ? CurrentPlatform().GetBrowserView(browser) : nullptr;
}

std::shared_ptr<BrowserView> CreateBrowserView(const std::shared_ptr<Client>& client, const std::string& url,
                                               const BrowserSettings& settings,
                                               const std::shared_ptr<BrowserViewDelegate>& delegate) {
  return CurrentPlatform().CreateBrowserView(client, url, settings, delegate);
}

}  // namespace tolvan::browser

namespace tolvan::browser::Ui {

void Post(std::function<void()> task) { CurrentPlatform().Post(std::move(task)); }
void PostDelayed(std::function<void()> task, int delayMs) { CurrentPlatform().PostDelayed(std::move(task), delayMs); }
bool CurrentlyOn() { return CurrentPlatform().CurrentlyOnUi(); }

}  // namespace tolvan::browser::Ui

namespace tolvan::browser {

void PreferenceStore::Register(const std::string& name, Value initial, bool managed) {
  // Registering a name again replaces its value and managed flag; writes_ is left alone.
  prefs_[name] = {std::move(initial), managed};
}

bool PreferenceStore::HasPreference(const std::string& name) { return prefs_.count(name) > 0; }

bool PreferenceStore::CanSetPreference(const std::string& name) {
  auto it = prefs_.find(name);
  return it != prefs_.end() && !it->second.managed;
}

bool PreferenceStore::SetPreference(const std::string& name, const Value& value, std::string& error) {
  auto it = prefs_.find(name);
  if (it == prefs_.end() || it->second.managed) {
    error = it == prefs_.end() ? "unknown preference " + name : "preference " + name + " is managed";
    return false;
  }
  // Compares the variant's alternatives, with no int to double conversion: Value(1) is refused
  // where Value(1.0) is stored.
  if (it->second.value.v.index() != value.v.index()) {
    error = "preference " + name + " takes another type";
    return false;
  }
  it->second.value = value;
  // Only accepted writes are logged, even when the value is unchanged.
  writes_.push_back(name);
  return true;
}

std::optional<Value> PreferenceStore::Get(const std::string& name) {
  auto it = prefs_.find(name);
  if (it == prefs_.end()) return std::nullopt;
  return it->second.value;
}

}  // namespace tolvan::browser
