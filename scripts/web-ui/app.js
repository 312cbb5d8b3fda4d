// Tavrilo device launcher: device name, connection state and a grid of app tiles.
(function () {
  "use strict";
  const PER_PAGE = 24;
  const SWIPE_ZONE = 72;
  const SWIPE_DISTANCE = 40;
  const APPS_PERIOD = 3000;
  const STATE_PERIOD = 300000;
  const APPS_TIMEOUT = 10000;
  const FONT_URL = "https://fonts.googleapis.com/css2?family=Inter:wght@400;600&display=swap";
  const NUMBERS_KEY = "tavrilo.appNumbers";

  const state = {
    apps: [], // entries {app, key, label, address, icon}
    page: 0,
    filter: "",
    recent: [],
    loaded: false,
    problem: "", // the notice shown instead of the tiles, "" when the list is current
    shown: "", // what the grid shows now, to rebuild it only when that changes
  };

  const $ = (id) => document.getElementById(id);

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The web font is a nicety: it is added after the page has painted and never holds up
  // rendering, so the page works the same without internet access (system fonts).
  function loadFont() {
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.href = FONT_URL;
    document.head.appendChild(link);
  }

  // Only web addresses are opened: http:, https: or relative to this page. "none" is what an
  // app without an address reports.
  function isNone(raw) {
    return typeof raw !== "string" || raw.trim() === "" || raw.trim().toLowerCase() === "none";
  }

  function webAddress(raw) {
    if (isNone(raw)) return null;
    const text = raw.trim();
    let url;
    try {
      url = new URL(text, window.location.href);
    } catch (e) {
      return null;
    }
    return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
  }

  // Numbers of unnamed apps, kept in the browser so that an app keeps its number while other
  // apps come and go. An app is known by its address and icon; identical entries are told
  // apart by their order.
  const numbers = (() => {
    try {
      const stored = JSON.parse(window.localStorage.getItem(NUMBERS_KEY));
      return stored && typeof stored === "object" ? stored : {};
    } catch (e) {
      return {};
    }
  })();

  function numberFor(key) {
    if (!Object.prototype.hasOwnProperty.call(numbers, key)) {
      let last = 0;
      for (const k of Object.keys(numbers)) last = Math.max(last, Number(numbers[k]) || 0);
      numbers[key] = last + 1;
      try {
        window.localStorage.setItem(NUMBERS_KEY, JSON.stringify(numbers));
      } catch (e) {
        // Private browsing: numbers then last as long as the page.
      }
    }
    return numbers[key];
  }

  function isUnnamed(name) {
    return typeof name !== "string" || name.trim() === "" || name === "Unnamed";
  }

  // The visible apps of an "/apps" list, each with its label and the addresses it may use.
  function entries(list) {
    const seen = {};
    return list
      .filter((app) => app && app.isVisible === true)
      .map((app) => {
        const address = webAddress(app.appUrl);
        const icon = isNone(app.appIcon) ? null : app.appIcon.trim();
        let label = app.name;
        if (isUnnamed(app.name)) {
          const identity = String(app.appUrl) + "\n" + String(app.appIcon);
          seen[identity] = (seen[identity] || 0) + 1;
          label = "App " + numberFor(identity + "\n" + seen[identity]);
        }
        return { app, key: String(app.appUrl), label, address, icon };
      });
  }

  function filtered() {
    const f = state.filter.toLowerCase();
    return state.apps.filter((x) => !f || x.label.toLowerCase().indexOf(f) >= 0);
  }

  function openApp(x) {
    if (!x.address) return;
    state.recent = [x].concat(state.recent.filter((r) => r.key !== x.key)).slice(0, 8);
    $("app-frame").src = x.address;
    $("viewer-title").textContent = x.label;
    showRecent(false);
    $("viewer").classList.add("open");
    renderRecent();
  }

  function letterTile(x) {
    const letter = el("div", "tile-icon tile-letter", x.label.charAt(0).toUpperCase());
    letter.setAttribute("aria-hidden", "true");
    return letter;
  }

  function tile(x) {
    const t = el("button", "tile");
    t.type = "button";
    if (x.icon) {
      const img = el("img", "tile-icon");
      img.alt = "";
      img.addEventListener("error", () => img.replaceWith(letterTile(x)));
      img.src = x.icon;
      t.appendChild(img);
    } else {
      t.appendChild(letterTile(x));
    }
    t.appendChild(el("div", "tile-name", x.label));
    if (x.address) {
      t.title = x.address;
      t.addEventListener("click", () => openApp(x));
    } else {
      t.classList.add("unavailable");
      t.setAttribute("aria-disabled", "true");
      const noAddress = isNone(x.app.appUrl);
      t.title = noAddress ? "This app has no address to open" : "This app's address cannot be opened here";
      t.appendChild(el("div", "tile-note", noAddress ? "No address" : "Cannot be opened"));
    }
    return t;
  }

  function renderGrid() {
    const apps = filtered();
    const pages = Math.max(1, Math.ceil(apps.length / PER_PAGE));
    if (state.page >= pages) state.page = pages - 1;
    const onPage = apps.slice(state.page * PER_PAGE, (state.page + 1) * PER_PAGE);
    const shown = JSON.stringify([
      state.problem,
      state.loaded,
      state.page,
      pages,
      onPage.map((x) => [x.label, x.address, x.icon]),
    ]);
    if (shown === state.shown) return;
    state.shown = shown;

    const notice = $("notice");
    notice.hidden = !state.problem;
    notice.textContent = state.problem;

    const grid = $("grid");
    const dots = $("pages");
    const focusedDot = Array.prototype.indexOf.call(dots.children, document.activeElement);
    grid.textContent = "";
    dots.textContent = "";
    grid.hidden = !!state.problem;
    if (state.problem || !state.loaded) return;

    onPage.forEach((x) => grid.appendChild(tile(x)));
    if (apps.length === 0) grid.appendChild(el("div", "empty", state.filter ? "No apps match" : "No apps to show"));
    if (pages === 1) return;
    for (let p = 0; p < pages; p++) {
      const d = el("button", p === state.page ? "dot active" : "dot");
      d.type = "button";
      d.setAttribute("aria-label", "Page " + (p + 1));
      if (p === state.page) d.setAttribute("aria-current", "page");
      d.addEventListener("click", () => {
        state.page = p;
        renderGrid();
      });
      dots.appendChild(d);
    }
    if (focusedDot >= 0 && dots.children[state.page]) dots.children[state.page].focus();
  }

  function renderRecent() {
    const list = $("recent-list");
    list.textContent = "";
    state.recent.forEach((x) => list.appendChild(tile(x)));
    if (state.recent.length === 0) list.appendChild(el("div", "empty", "No recent apps"));
  }

  function showRecent(open) {
    $("recent").classList.toggle("open", open);
    $("recent-open").setAttribute("aria-expanded", open ? "true" : "false");
  }

  function showState(text) {
    const s = $("state");
    s.hidden = text === "";
    s.textContent = text;
    s.className = "state " + text.toLowerCase();
    $("offline-note").hidden = text !== "Offline";
  }

  let appsPending = false;
  async function loadApps() {
    if (appsPending) return;
    appsPending = true;
    const wasUnreachable = state.problem !== "";
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), APPS_TIMEOUT);
    try {
      const r = await fetch("/apps", { cache: "no-store", signal: abort.signal });
      if (!r.ok) {
        state.problem = "The device could not list its apps. The page keeps trying.";
      } else {
        const data = await r.json();
        const apps = data && data.apps ? data.apps : {};
        $("device-name").textContent = typeof apps.deviceName === "string" ? apps.deviceName : "Tavrilo";
        state.apps = entries(Array.isArray(apps.list) ? apps.list : []);
        state.loaded = true;
        state.problem = "";
        if (wasUnreachable) loadState();
      }
    } catch (e) {
      state.problem = "This device cannot be reached. Check that you are on the device's network; the page keeps trying.";
      showState("");
    } finally {
      clearTimeout(timer);
      appsPending = false;
    }
    renderGrid();
  }

  // A refresh asked for while one is under way runs again after it: the answer under way may
  // predate what prompted the new one (the page regaining focus).
  let statePending = false;
  let stateAgain = false;
  async function loadState() {
    if (statePending) {
      stateAgain = true;
      return;
    }
    statePending = true;
    try {
      const r = await fetch("/state", { cache: "no-store" });
      const data = await r.json();
      if (!state.problem) showState(data && data.state === "online" ? "Online" : "Offline");
    } catch (e) {
      showState("");
    } finally {
      statePending = false;
    }
    if (stateAgain) {
      stateAgain = false;
      loadState();
    }
  }

  // An upward swipe that starts in the bottom strip of what is on screen opens the recent apps.
  function setupSwipe() {
    let startY = null;
    const visibleBottom = () => {
      const v = window.visualViewport;
      return v ? v.offsetTop + v.height : document.documentElement.clientHeight;
    };
    document.addEventListener(
      "touchstart",
      (e) => {
        const y = e.touches[0].clientY;
        startY = visibleBottom() - y <= SWIPE_ZONE ? y : null;
      },
      { passive: true },
    );
    document.addEventListener(
      "touchend",
      (e) => {
        if (startY !== null && startY - e.changedTouches[0].clientY > SWIPE_DISTANCE) showRecent(true);
        startY = null;
      },
      { passive: true },
    );
  }

  function start() {
    $("search").addEventListener("input", (e) => {
      state.filter = e.target.value;
      state.page = 0;
      renderGrid();
    });
    $("viewer-close").addEventListener("click", () => {
      $("viewer").classList.remove("open");
      $("app-frame").src = "about:blank";
    });
    $("recent-open").addEventListener("click", () => showRecent(true));
    $("recent-close").addEventListener("click", () => showRecent(false));
    window.addEventListener("focus", loadState);
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") loadState();
    });
    setupSwipe();
    renderRecent();
    loadApps();
    loadState();
    setInterval(loadApps, APPS_PERIOD);
    setInterval(loadState, STATE_PERIOD);
    loadFont();
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
