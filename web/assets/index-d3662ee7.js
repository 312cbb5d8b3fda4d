// Tavrilo device launcher: device name, connection state and a grid of app tiles.
(function () {
  "use strict";
  var PER_PAGE = 24;
  var SWIPE_ZONE = 72;
  var state = { apps: [], page: 0, filter: "", recent: [], deviceName: "Tavrilo" };

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function visibleApps() {
    var f = state.filter.toLowerCase();
    return state.apps
      .map(function (app, i) { return { app: app, number: i + 1 }; })
      .filter(function (x) { return x.app.isVisible === true; })
      .filter(function (x) { return !f || label(x).toLowerCase().indexOf(f) >= 0; });
  }

  function label(x) { return x.app.name ? x.app.name : "App " + x.number; }

  function openApp(x) {
    state.recent = [x].concat(state.recent.filter(function (r) { return r.app.appUrl !== x.app.appUrl; })).slice(0, 8);
    var frame = document.getElementById("app-frame");
    frame.src = x.app.appUrl;
    document.getElementById("viewer-title").textContent = label(x);
    document.getElementById("viewer").classList.add("open");
    renderRecent();
  }

  function tile(x) {
    var t = el("button", "tile");
    t.type = "button";
    if (x.app.appIcon && x.app.appIcon !== "none") {
      var img = el("img", "tile-icon");
      img.src = x.app.appIcon;
      img.alt = "";
      t.appendChild(img);
    } else {
      t.appendChild(el("div", "tile-icon tile-letter", label(x).charAt(0).toUpperCase()));
    }
    t.appendChild(el("div", "tile-name", label(x)));
    t.addEventListener("click", function () { openApp(x); });
    return t;
  }

  function renderGrid() {
    var apps = visibleApps();
    var pages = Math.max(1, Math.ceil(apps.length / PER_PAGE));
    if (state.page >= pages) state.page = pages - 1;
    var grid = document.getElementById("grid");
    grid.textContent = "";
    apps.slice(state.page * PER_PAGE, (state.page + 1) * PER_PAGE).forEach(function (x) { grid.appendChild(tile(x)); });
    if (apps.length === 0) grid.appendChild(el("div", "empty", "No apps to show"));
    var dots = document.getElementById("pages");
    dots.textContent = "";
    for (var p = 0; p < pages; p++) {
      var d = el("button", p === state.page ? "dot active" : "dot");
      d.type = "button";
      d.setAttribute("aria-label", "Page " + (p + 1));
      d.addEventListener("click", (function (n) { return function () { state.page = n; renderGrid(); }; })(p));
      dots.appendChild(d);
    }
  }

  function renderRecent() {
    var list = document.getElementById("recent-list");
    list.textContent = "";
    state.recent.forEach(function (x) { list.appendChild(tile(x)); });
    if (state.recent.length === 0) list.appendChild(el("div", "empty", "No recent apps"));
  }

  function loadApps() {
    fetch("/apps").then(function (r) { return r.ok ? r.json() : null; }).then(function (data) {
      if (!data || !data.apps) return;
      state.deviceName = data.apps.deviceName || "Tavrilo";
      state.apps = Array.isArray(data.apps.list) ? data.apps.list : [];
      document.getElementById("device-name").textContent = state.deviceName;
      renderGrid();
    }).catch(function () {});
  }

  function loadState() {
    fetch("/state").then(function (r) { return r.json(); }).then(function (data) {
      var online = data && data.state === "online";
      var s = document.getElementById("state");
      s.textContent = online ? "Online" : "Offline";
      s.className = online ? "state online" : "state offline";
    }).catch(function () {});
  }

  function setupSwipe() {
    var startY = null;
    document.addEventListener("touchstart", function (e) {
      var y = e.touches[0].clientY;
      startY = window.innerHeight - y <= SWIPE_ZONE ? y : null;
    }, { passive: true });
    document.addEventListener("touchend", function (e) {
      if (startY === null) return;
      if (startY - e.changedTouches[0].clientY > 40) document.getElementById("recent").classList.add("open");
      startY = null;
    }, { passive: true });
  }

  document.addEventListener("DOMContentLoaded", function () {
    document.getElementById("search").addEventListener("input", function (e) {
      state.filter = e.target.value;
      state.page = 0;
      renderGrid();
    });
    document.getElementById("viewer-close").addEventListener("click", function () {
      document.getElementById("viewer").classList.remove("open");
      document.getElementById("app-frame").src = "about:blank";
    });
    document.getElementById("recent-close").addEventListener("click", function () {
      document.getElementById("recent").classList.remove("open");
    });
    setupSwipe();
    renderGrid();
    renderRecent();
    loadApps();
    loadState();
    setInterval(loadApps, 3000);
    setInterval(loadState, 300000);
  });
})();
