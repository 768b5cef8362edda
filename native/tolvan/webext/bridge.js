// The page's `tolvan` object. The shell evaluates this text in every frame it
// gives the bridge to; the value of the text is the function below, which the
// shell calls once with the object of native functions and which answers the
// object (the shell gives it to the page as "tolvan"). Only this closure holds
// the natives, so page code cannot call a native directly.
(function (natives) {
  "use strict";
  var t = { onBeforeUnloadCallbacks: new Set(), onDownloadUpdatedCallbacks: new Set() };
  function call(name) {
    return function () { natives[name].apply(null, arguments); };
  }
  function answer(name) {
    return function () { return natives[name].apply(null, arguments); };
  }

  // Answered at once in the page's process.
  ["version", "arch", "os", "hostname"].forEach(function (n) { t[n] = answer(n); });
  t.getConf = function (key) { return natives.getConf(key); };
  t.setConf = function (key, value) { natives.setConf(key, value); };
  t.launchArgs = function () {
    var text = natives.launchArgs();
    try {
      return JSON.parse(text || "{}");
    } catch (e) {
      return { commandLine: "", argv: [], switches: {} };
    }
  };
  ["copy", "cut", "paste", "undo", "redo", "selectAll"].forEach(function (n) { t[n] = call(n); });

  // Requests to the shell without an answer.
  ["show", "hide", "minimize", "maximize", "restore", "focus", "close", "exit", "onload", "setup",
   "showDevTools"].forEach(function (n) { t[n] = call(n); });
  t.setAlwaysOnTop = function (v) { natives.setAlwaysOnTop(v); };
  t.setFullscreen = function (v) { natives.setFullscreen(v); };
  t.setSize = function (width, height) { natives.setSize(width, height); };
  t.setPoint = function (x, y) { natives.setPoint(x, y); };
  t.setBounds = function (x, y, width, height) { natives.setBounds(x, y, width, height); };
  t.setDragRegion = function (x, y, width, height) { natives.setDragRegion(x, y, width, height); };
  t.setZoom = function (zoom) { natives.setZoom(zoom); };
  t.openBrowser = function (url) { natives.openBrowser(url); };
  t.loadApp = function (url) { natives.loadApp(url || ""); };
  t.selectFile = function (type, title, path, acceptFilters, callback) {
    t.selectFileCallback = callback;
    return natives.selectFile(type, title, path, acceptFilters);
  };
  t.startNativeFileDrag = function (filePaths) {
    if (!Array.isArray(filePaths) || filePaths.length === 0) return false;
    var ev = typeof event !== "undefined" ? event : undefined;
    if (ev) {
      try { ev.preventDefault(); } catch (e) { /* not cancelable */ }
      try { ev.stopPropagation(); } catch (e) { /* not an event */ }
      try { if (ev.dataTransfer) ev.dataTransfer.clearData(); } catch (e) { /* read-only data */ }
    }
    return natives.startNativeFileDrag(JSON.stringify(filePaths));
  };

  // A drag whose text carries the file marker offers it as a link as well:
  // the desktop's drop targets ask a drag for files only through its link
  // list, and the shell answers that list with the marker's files.
  var dragMarker = "tolvan://drag?paths=";
  if (typeof window.addEventListener === "function") {
    window.addEventListener("dragstart", function (ev) {
      var dt = ev && ev.dataTransfer;
      if (!dt || typeof dt.setData !== "function") return;
      var setData = dt.setData;
      dt.setData = function (type, value) {
        var result = setData.apply(dt, arguments);
        if (/^text(\/plain)?$/i.test(String(type)) && String(value).indexOf(dragMarker) >= 0) {
          setData.call(dt, "text/uri-list", String(value));
        }
        return result;
      };
    }, true);
  }

  // Questions: the answer settles the promise through its slot, or it rejects after 1 s.
  function getter(name, slot) {
    t[slot] = null;
    t[name] = function () {
      natives[name]();
      return new Promise(function (resolve, reject) {
        t[slot] = resolve;
        setTimeout(function () {
          if (t[slot] === resolve) {
            t[slot] = null;
            reject(new Error("timeout"));
          }
        }, 1000);
      });
    };
  }
  getter("getZoom", "zoomResolve");
  ["isClosed", "isVisible", "isMinimized", "isMaximized", "isFullscreen", "isAlwaysOnTop"].forEach(function (n) {
    getter(n, n + "Resolve");
  });

  t.restartBackendResolve = null;
  t.restartBackendReject = null;
  t.restartBackend = function (reloadUrl, expectedVersion, expectedVersionName) {
    natives.restartBackend(reloadUrl || "", Number.isFinite(expectedVersion) ? expectedVersion : 0,
                           expectedVersionName || "");
    return new Promise(function (resolve, reject) {
      t.restartBackendResolve = resolve;
      t.restartBackendReject = reject;
    });
  };

  // Called by the shell.
  t.onBeforeUnload = function (isReload) {
    // A page without a before-unload function has no objection.
    var result = typeof window.onbeforeunload === "function" ? window.onbeforeunload() : undefined;
    if (result) {
      t.onBeforeUnloadCallbacks.forEach(function (cb) { cb(result, isReload); });
    } else {
      t.close();
    }
    return 0;
  };
  t.onDownloadUpdated = function (item) {
    t.onDownloadUpdatedCallbacks.forEach(function (cb) { cb(item); });
  };
  return t;
})
