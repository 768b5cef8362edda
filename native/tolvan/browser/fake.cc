/*
 * Implements the in-memory windows, browsers and platform that tests run against. The platform
 * builds windows and browser/view pairs and calls the client and delegate hooks synchronously, so
 * their effects are in place when the creating call returns. Adding a view to a window joins the
 * two, and from then on closing the window or the browser ends both through FakeWindow::Destroy.
 * Posted tasks run only when the queue is drained.
 */
#include "native/tolvan/browser/fake.h"

namespace tolvan::browser {

namespace {
// A Rect at 10,20 that is 300 wide and 200 high gives "10,20,300x200".
std::string RectText(const Rect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}
}  // namespace

void FakeWindow::AddChildView(const std::shared_ptr<BrowserView>& v) {
  // The cast is unchecked, so v must be a FakeBrowserView.
  view = std::static_pointer_cast<FakeBrowserView>(v);
  // CloseBrowser follows this link to find the window it has to destroy.
  view->window = weak_from_this();
  Record("AddChildView");
}
void FakeWindow::Show() {
  visible = true;
  // Showing undoes a minimize but leaves maximized and fullscreen as they were.
  minimized = false;
  Record("Show");
}
void FakeWindow::Hide() {
  visible = false;
  Record("Hide");
}
void FakeWindow::Minimize() {
  minimized = true;
  Record("Minimize");
}
void FakeWindow::Maximize() {
  maximized = true;
  Record("Maximize");
}
void FakeWindow::Restore() {
  // Clears all three states at once; visible is untouched, so a hidden window stays hidden.
  maximized = minimized = fullscreen = false;
  Record("Restore");
}
void FakeWindow::SetAlwaysOnTop(bool on) {
  alwaysOnTop = on;
  Record(std::string("SetAlwaysOnTop ") + (on ? "true" : "false"));
}
void FakeWindow::SetFullscreen(bool on) {
  fullscreen = on;
  Record(std::string("SetFullscreen ") + (on ? "true" : "false"));
}
void FakeWindow::SetSize(const Size& s) {
  bounds.width = s.width;
  bounds.height = s.height;
  Record("SetSize " + std::to_string(s.width) + "x" + std::to_string(s.height));
}
void FakeWindow::SetPosition(int x, int y) {
  bounds.x = x;
  bounds.y = y;
  Record("SetPosition " + std::to_string(x) + "," + std::to_string(y));
}
void FakeWindow::SetBounds(const Rect& r) {
  bounds = r;
  Record("SetBounds " + RectText(r));
}
void FakeWindow::CenterWindow(const Size& s) {
  // Only the size changes; x and y keep their values.
  bounds.width = s.width;
  bounds.height = s.height;
  Record("CenterWindow " + std::to_string(s.width) + "x" + std::to_string(s.height));
}
void FakeWindow::SetDraggableRegions(const std::vector<DraggableRegion>& r) {
  regions = r;
  Record("SetDraggableRegions " + std::to_string(r.size()));
}
void FakeWindow::SetTitle(const std::string& t) {
  title = t;
  Record("SetTitle " + t);
}
void FakeWindow::Close() {
  // Logged before the closed check, so a repeated Close still adds an entry.
  Record("Close");
  if (closed) return;
  // Without a delegate nobody can refuse; a refusal leaves the window open.
  if (!delegate || delegate->CanClose(shared_from_this())) Destroy();
}

void FakeWindow::Destroy() {
  if (closed) return;
  // Set before the callbacks, so one that closes the window or browser again gets an immediate
  // return instead of recursing.
  closed = true;
  visible = false;
  auto self = shared_from_this();
  // The local copy keeps the browser alive through the callbacks. DoClose and OnWindowDestroyed
  // still see the view linked to its window; the link is cut before Finish, so GetWindow gives
  // null in OnBeforeClose.
  std::shared_ptr<FakeBrowser> b = view ? view->browser : nullptr;
  if (b && !b->closed && b->client) b->client->DoClose(b);
  if (delegate) delegate->OnWindowDestroyed(self);
  if (view) view->window.reset();
  if (b) b->Finish();
}

void FakeBrowserHost::CloseBrowser(bool force) {
  browser_->hostCalls.push_back(std::string("CloseBrowser ") + (force ? "true" : "false"));
  // With pageObjectsToUnload set, CloseBrowser(false) only adds a log entry, while
  // CloseBrowser(true) goes on.
  if (browser_->closed || (!force && browser_->pageObjectsToUnload)) return;
  auto v = browser_->view.lock();
  // An attached browser goes down with its window, and CanClose is not asked. Without a window,
  // the same DoClose and OnBeforeClose pair is sent from here.
  if (auto w = v ? std::static_pointer_cast<FakeWindow>(v->GetWindow()) : nullptr) {
    w->Destroy();
  } else {
    if (browser_->client) browser_->client->DoClose(browser_->shared_from_this());
    browser_->Finish();
  }
}

bool FakeBrowserHost::TryCloseBrowser() {
  browser_->hostCalls.push_back("TryCloseBrowser");
  // Only reports whether the page would allow closing; the browser stays open either way.
  return !browser_->pageObjectsToUnload;
}

void FakeBrowserHost::SetFocus(bool focus) {
  browser_->hostCalls.push_back(std::string("SetFocus ") + (focus ? "true" : "false"));
}

void FakeBrowserHost::ShowDevTools(const std::shared_ptr<Client>& client) {
  browser_->hostCalls.push_back("ShowDevTools");
  // The cast is unchecked: the current platform must be a FakePlatform, as InstallFakePlatform
  // sets up.
  auto& p = static_cast<FakePlatform&>(CurrentPlatform());
  p.OpenDevTools(browser_->shared_from_this(), client);
}

void FakeBrowserHost::ExecuteEditingCommand(const std::string& command) {
  browser_->hostCalls.push_back("ExecuteEditingCommand " + command);
}

void FakeBrowserHost::GrantAppPermissions(const std::string& origin) {
  browser_->hostCalls.push_back("GrantAppPermissions " + origin);
}

void FakeFrame::SendProcessMessage(const ProcessMessage& msg) {
  sent.push_back(msg);
  sentOnUi.push_back(Ui::CurrentlyOn());
}

FakeBrowser::FakeBrowser(int i, std::shared_ptr<Client> c, bool d)
    : id(i), client(std::move(c)), devtools(d), host(std::make_shared<FakeBrowserHost>(this)) {}

void FakeBrowser::Finish() {
  if (closed) return;
  // Set first, so a second Finish does nothing and GetMainFrame already returns null inside
  // OnBeforeClose.
  closed = true;
  if (client) client->OnBeforeClose(shared_from_this());
}

bool FakePlatform::Initialize(const shell::CommandLine&, const Settings&, const std::shared_ptr<App>& a) {
  app = a;
  if (app) app->OnContextInitialized();
  return true;
}

// Drains the queue on the calling thread and returns, rather than waiting for a quit.
void FakePlatform::RunMessageLoop() { RunPending(); }

std::shared_ptr<Window> FakePlatform::CreateTopLevelWindow(const std::shared_ptr<WindowDelegate>& delegate) {
  auto w = std::make_shared<FakeWindow>(delegate);
  // Listed before the delegate is called, so its callbacks can already find the window here.
  windows.push_back(w);
  if (delegate) {
    w->frameless = delegate->IsFrameless(w);
    w->minimumSize = delegate->GetMinimumSize();
    delegate->OnWindowCreated(w);
  }
  return w;
}

std::shared_ptr<FakeBrowser> FakePlatform::NewBrowser(const std::shared_ptr<Client>& client, const std::string& url,
                                                      bool devtools,
                                                      const std::shared_ptr<BrowserViewDelegate>& delegate,
                                                      std::shared_ptr<FakeBrowserView>& viewOut) {
  auto b = std::make_shared<FakeBrowser>(nextId_++, client, devtools);
  b->frame->url = url;
  viewOut = std::make_shared<FakeBrowserView>();
  viewOut->browser = b;
  viewOut->delegate = delegate;
  b->view = viewOut;
  views.push_back(viewOut);
  // Comes after both links and the views entry are set, so the client can look up the view from
  // this callback. The view has no window yet.
  if (client) client->OnAfterCreated(b);
  return b;
}

std::shared_ptr<BrowserView> FakePlatform::CreateBrowserView(const std::shared_ptr<Client>& client,
                                                             const std::string& url, const BrowserSettings&,
                                                             const std::shared_ptr<BrowserViewDelegate>& delegate) {
  std::shared_ptr<FakeBrowserView> v;
  NewBrowser(client, url, false, delegate, v);
  return v;
}

std::shared_ptr<BrowserView> FakePlatform::GetBrowserView(const std::shared_ptr<Browser>& browser) {
  for (auto& v : views) {
    if (v->browser && v->browser->IsSame(browser)) return v;
  }
  return nullptr;
}

void FakePlatform::PostDelayed(std::function<void()> task, int delayMs) {
  std::lock_guard<std::mutex> lock(mu_);
  // The delay is noted but not waited for: a task posted with 500 and then one with 0 run in that
  // order.
  queue_.push_back(std::move(task));
  delays_.push_back(delayMs);
}

int FakePlatform::RunPending() {
  int n = 0;
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Taking the whole queue lets tasks run without the lock; a task that posts would otherwise
      // block on mu_. If the first of two tasks posts a third, the batches are 2, 1 and 0, and the
      // result is 3.
      batch.swap(queue_);
    }
    if (batch.empty()) return n;
    for (auto& t : batch) {
      t();
      n++;
    }
  }
}

std::vector<int> FakePlatform::PostedDelays() {
  std::lock_guard<std::mutex> lock(mu_);
  return delays_;
}

std::shared_ptr<FakeBrowser> FakePlatform::OpenPopup(const std::shared_ptr<FakeBrowser>& opener,
                                                     const std::string& url, const PopupFeatures& f) {
  // A true result from the client cancels the popup: no browser is made and the caller gets null.
  if (opener->client && opener->client->OnBeforePopup(opener, url, f)) return nullptr;
  auto openerView = opener->view.lock();
  auto delegate = openerView && openerView->delegate ? openerView->delegate->GetDelegateForPopupBrowserView()
                                                     : nullptr;
  std::shared_ptr<FakeBrowserView> v;
  auto b = NewBrowser(opener->client, url, false, delegate, v);
  // The popup shares the opener's client, which has already had OnAfterCreated by now. With no
  // delegate the view is only listed in views.
  if (delegate) delegate->OnPopupBrowserViewCreated(openerView, v, false);
  return b;
}

std::shared_ptr<FakeBrowser> FakePlatform::OpenDevTools(const std::shared_ptr<FakeBrowser>& of,
                                                        const std::shared_ptr<Client>& c) {
  auto ofView = of->view.lock();
  auto delegate = ofView && ofView->delegate ? ofView->delegate->GetDelegateForPopupBrowserView() : nullptr;
  std::shared_ptr<FakeBrowserView> v;
  // Unlike a popup, this does not ask OnBeforePopup, and it uses the client passed in, not that of
  // the inspected browser.
  auto b = NewBrowser(c, "devtools://devtools/", true, delegate, v);
  if (delegate) delegate->OnPopupBrowserViewCreated(ofView, v, true);
  return b;
}

std::shared_ptr<FakePlatform> InstallFakePlatform() {
  auto p = std::make_shared<FakePlatform>();
  SetPlatform(p);
  return p;
}

}  // namespace tolvan::browser
