// Checks of the agent's local page in headless Chromium, one scenario per run:
//   node page_checks.js SCENARIO
// Environment: TAVRILO_PAGE_URL (the agent's web server), TAVRILO_CHROMIUM (the browser),
// TAVRILO_SHOTS (where screenshots go), TAVRILO_CONTAINER_PREFIX (names of the containers a
// scenario starts on the local engine; they are removed at its end), TAVRILO_TEST_IMAGE.
// Prints one line per failed check and exits 1 when any failed.
"use strict";

const { chromium } = require("playwright-core");
const { execFile } = require("child_process");
const net = require("net");
const fs = require("fs");
const path = require("path");

const URL_BASE = process.env.TAVRILO_PAGE_URL;
const SHOTS = process.env.TAVRILO_SHOTS;
const PREFIX = process.env.TAVRILO_CONTAINER_PREFIX || "tavrilo-browser-" + process.pid;
const IMAGE = process.env.TAVRILO_TEST_IMAGE || "tavrilo-test/busybox:latest";
// A word that only this run's apps carry, for the search box.
const TAG = "t" + PREFIX.replace(/[^0-9a-z]/gi, "").slice(-8);

const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
// The browser reaches nothing but this machine unless a scenario says otherwise.
const NO_INTERNET = "MAP * ~NOTFOUND, EXCLUDE 127.0.0.1";
const POLL_WAIT = 10000; // a few of the page's 3 s polls

const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
}

async function launch(resolverRules = NO_INTERNET) {
  step("starting Chromium");
  return chromium.launch({
    executablePath: process.env.TAVRILO_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--host-resolver-rules=" + resolverRules,
    ],
  });
}

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, name + ".png"), fullPage: true });
}

// A screenshot of what is painted now: Playwright's own waits for web fonts to load.
async function shotAsPainted(page, name) {
  if (!SHOTS) return;
  const cdp = await page.context().newCDPSession(page);
  const { data } = await cdp.send("Page.captureScreenshot", { format: "png" });
  fs.writeFileSync(path.join(SHOTS, name + ".png"), Buffer.from(data, "base64"));
}

// Resolves true when fn (run in the page) becomes truthy within the wait, false otherwise.
async function eventually(page, fn, arg, wait = POLL_WAIT) {
  return page.waitForFunction(fn, arg, { timeout: wait, polling: 100 }).then(
    () => true,
    () => false,
  );
}

// Containers on the local engine -------------------------------------------------------------

function docker(args) {
  return new Promise((resolve, reject) =>
    execFile("docker", args, (err, stdout, stderr) =>
      err ? reject(new Error("docker " + args[0] + ": " + stderr.trim())) : resolve(stdout.trim()),
    ),
  );
}

let containerCount = 0;
// Starts one container per label set (a few at a time) with the app labels given.
async function startApps(labelSets) {
  const jobs = labelSets.map((labels) => {
    const args = ["run", "-d", "--name", PREFIX + "-" + ++containerCount];
    for (const [k, v] of Object.entries(labels)) args.push("--label", "tvx.app." + k + "=" + v);
    args.push(IMAGE, "sleep", "600");
    return args;
  });
  for (let i = 0; i < jobs.length; i += 6) await Promise.all(jobs.slice(i, i + 6).map(docker));
  step(`started ${jobs.length} container(s)`);
}

async function removeApps() {
  const ids = (await docker(["ps", "-aq", "--filter", "name=^/" + PREFIX + "-"])).split("\n").filter(Boolean);
  if (ids.length) await docker(["rm", "-f", ...ids]);
}

// The page -----------------------------------------------------------------------------------

async function openPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: DESKTOP, ...options });
  const page = await context.newPage();
  step("page opened");
  return { context, page };
}

async function search(page, text) {
  await page.fill("#search", text);
}

// Every tile the grid can show under the current search, page by page: {label, title, page}.
async function allTiles(page) {
  const dots = await page.locator("#pages .dot").count();
  const out = [];
  for (let p = 0; p < Math.max(1, dots); p++) {
    if (dots) await page.locator("#pages .dot").nth(p).click();
    const tiles = await page.$$eval("#grid .tile", (ts) =>
      ts.map((t) => ({ label: t.querySelector(".tile-name").textContent, title: t.title })),
    );
    for (const t of tiles) out.push({ ...t, page: p });
  }
  return out;
}

function fulfilApps(route, list, deviceName = "Test bench") {
  return route.fulfill({
    status: 200,
    contentType: "application/json",
    body: JSON.stringify({ apps: { deviceName, list } }),
  });
}

const app = (name, appUrl, extra = {}) => ({ appIcon: "none", appUrl, isVisible: true, name, ...extra });

// Scenarios ----------------------------------------------------------------------------------

const scenarios = {
  // The page paints at once without internet, whether the font service's name does not
  // resolve or resolves to a host that never answers.
  async "first-paint"() {
    const held = [];
    const silent = net.createServer((s) => held.push(s));
    await new Promise((r) => silent.listen(0, "127.0.0.1", r));
    const port = silent.address().port;
    const situations = [
      ["the font service never answers", `MAP fonts.googleapis.com 127.0.0.1:${port}, MAP fonts.gstatic.com 127.0.0.1:${port}, ${NO_INTERNET}`, true],
      ["no name resolves", NO_INTERNET, false],
    ];
    try {
      for (const [what, rules, silentHost] of situations) {
        const browser = await launch(rules);
        try {
          const { page } = await openPage(browser);
          await page.goto(URL_BASE + "/", { waitUntil: "commit" });
          const painted = await eventually(page, () => performance.getEntriesByName("first-contentful-paint").length > 0);
          check(painted, `${what}: the page did not paint`);
          if (painted) {
            check(await page.isVisible("#device-name"), `${what}: the device name is not shown`);
            await shotAsPainted(page, "first-paint-" + (silentHost ? "silent-font-host" : "no-dns"));
          }
          // The situation was real: the page did ask for the font and got nothing.
          if (silentHost) check(held.length > 0, `${what}: the page never asked for the font`);
        } finally {
          await browser.close();
        }
      }
    } finally {
      held.forEach((s) => s.destroy());
      silent.close();
    }
  },

  // Tiles fit the width at every size from 320 px up; on a phone an upward swipe from the
  // bottom strip of the screen opens the recent apps, one from the middle does not.
  async layout() {
    const list = [];
    for (let i = 1; i <= 24; i++) {
      list.push(app(i % 3 ? `Application with a long name number ${i}` : `App${i}`, `/state?n=${i}`));
    }
    const sizes = [
      [320, 640, true],
      [360, 740, true],
      [390, 844, true],
      [414, 896, true],
      [768, 1024, true],
      [1024, 768, false],
      [1280, 800, false],
      [1920, 1080, false],
    ];
    const browser = await launch();
    try {
      for (const [width, height, mobile] of sizes) {
        const { context, page } = await openPage(browser, { viewport: { width, height }, isMobile: mobile, hasTouch: mobile });
        await page.route("**/apps", (r) => fulfilApps(r, list, "A device with a name too long for a phone"));
        await page.goto(URL_BASE + "/");
        const shown = await eventually(page, () => document.querySelectorAll("#grid .tile").length === 24);
        check(shown, `${width}x${height}: the 24 tiles are not shown`);
        const m = await page.evaluate(() => {
          const inside = (e) => {
            const r = e.getBoundingClientRect();
            return r.left >= 0 && r.right <= document.documentElement.clientWidth + 0.5;
          };
          return {
            scrollWidth: document.documentElement.scrollWidth,
            clientWidth: document.documentElement.clientWidth,
            innerWidth: window.innerWidth,
            outside: [...document.querySelectorAll(".tile, header > *, #search")].filter((e) => !inside(e)).length,
          };
        });
        check(
          m.scrollWidth <= m.clientWidth && m.innerWidth === width && m.outside === 0,
          `${width}x${height}: content is wider than the screen (${JSON.stringify(m)})`,
        );
        if (width === DESKTOP.width) await shot(page, "desktop");
        if (width === PHONE.width) {
          await shot(page, "phone");
          const cdp = await context.newCDPSession(page);
          const swipe = async (fromY, toY) => {
            const x = width / 2;
            await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y: fromY }] });
            for (let s = 1; s <= 5; s++) {
              const y = fromY + ((toY - fromY) * s) / 5;
              await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [{ x, y }] });
            }
            await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
          };
          const recentOpen = () => page.evaluate(() => document.getElementById("recent").classList.contains("open"));
          await swipe(height / 2, height / 4);
          check(!(await recentOpen()), "phone: a swipe from the middle of the screen opened the recent apps");
          await swipe(height - 20, height - 300);
          check(await recentOpen(), "phone: an upward swipe from the bottom of the screen did not open the recent apps");
          if (await recentOpen()) await shot(page, "phone-recent");
        }
        await context.close();
      }
    } finally {
      await browser.close();
    }
  },

  // Only web addresses are opened; an app without one is shown but cannot be launched, and an
  // address with a script is never run.
  async addresses() {
    const cases = [
      ["none", "none", false],
      ["script", "javascript:parent.document.title='ran';void 0", false],
      ["data", "data:text/html,<script>parent.document.title='ran'</script>", false],
      ["relative", "/state?relative", true],
      ["web", URL_BASE + "/state?web", true],
    ];
    await startApps(cases.map(([what, url]) => ({ appUrl: url, isVisible: "true", appName: `${TAG} ${what}` })));
    const browser = await launch();
    try {
      const { page } = await openPage(browser);
      await page.goto(URL_BASE + "/");
      for (const [what, url, opens] of cases) {
        await search(page, `${TAG} ${what}`);
        const tile = page.locator("#grid .tile", { hasText: `${TAG} ${what}` });
        if (!(await eventually(page, (n) => [...document.querySelectorAll("#grid .tile")].some((t) => t.textContent.includes(n)), `${TAG} ${what}`))) {
          check(false, `${what}: the app is not shown`);
          continue;
        }
        const title = await page.title();
        await tile.click({ force: true });
        await page.waitForTimeout(300);
        const after = await page.evaluate(() => ({
          open: document.getElementById("viewer").classList.contains("open"),
          src: document.getElementById("app-frame").getAttribute("src") || "",
          title: document.title,
        }));
        check(after.title === title, `${what}: the address ran script in the page`);
        if (opens) {
          const expected = new URL(url, URL_BASE + "/").href;
          check(after.open && after.src === expected, `${what}: the app did not open (${JSON.stringify(after)})`);
          const frameText = await page.frameLocator("#app-frame").locator("body").textContent().catch(() => "");
          check(frameText.includes('"state"'), `${what}: the viewer does not show the app (${frameText})`);
          await page.click("#viewer-close");
        } else {
          check(!after.open && !after.src.startsWith("http"), `${what}: the app was opened (${JSON.stringify(after)})`);
          check((await tile.getAttribute("aria-disabled")) === "true", `${what}: the tile is not marked as unavailable`);
        }
      }
      await search(page, TAG);
      await shot(page, "addresses");
    } finally {
      await browser.close();
    }
  },

  // The recent-apps panel opens from a button; an app opened from it comes to the front.
  async recent() {
    const name = `${TAG} Recent`;
    await startApps([{ appUrl: "/state?recent", isVisible: "true", appName: name }]);
    const browser = await launch();
    try {
      const { page } = await openPage(browser);
      await page.goto(URL_BASE + "/");
      await search(page, name);
      const tile = page.locator("#grid .tile", { hasText: name });
      await tile.click({ timeout: POLL_WAIT });
      await page.click("#viewer-close");
      const button = page.locator("#recent-open");
      check((await button.count()) === 1, "there is no button for the recent apps");
      if ((await button.count()) === 0) return;
      await button.click();
      check(await page.isVisible("#recent"), "the button did not open the recent apps");
      await page.locator("#recent-list .tile", { hasText: name }).click();
      const front = await page.evaluate(() => {
        const e = document.elementFromPoint(window.innerWidth / 2, window.innerHeight / 2);
        return !!e && !!e.closest("#viewer");
      });
      check(front, "the app opened from the recent apps is not in front");
      check(!(await page.isVisible("#recent")), "the recent apps stay open over the app");
      await shot(page, "recent-opened-app");
    } finally {
      await browser.close();
    }
  },

  // Unnamed apps get a number that stays with the app while other containers come and go and
  // when the page is loaded again; a broken icon falls back to the letter tile.
  async names() {
    const url = (what) => `/state?${TAG}-${what}`;
    await startApps([
      { appUrl: url("a"), isVisible: "true" },
      { appUrl: url("b"), isVisible: "true" },
      { appUrl: url("hidden"), isVisible: "false" },
      { appUrl: url("icon"), isVisible: "true", appName: `${TAG} Icon`, appIcon: "/no-such-icon.png" },
    ]);
    const browser = await launch();
    try {
      const { page } = await openPage(browser);
      const labels = async () => {
        const byUrl = {};
        for (const t of await allTiles(page)) {
          const m = t.title.match(new RegExp(`\\?${TAG}-(\\w+)$`));
          if (m) byUrl[m[1]] = t.label;
        }
        return byUrl;
      };
      await page.goto(URL_BASE + "/");
      await eventually(page, (q) => [...document.querySelectorAll("#grid .tile")].some((t) => t.title.endsWith(q)), `${TAG}-a`);
      const first = await labels();
      check(/^App \d+$/.test(first.a || "") && /^App \d+$/.test(first.b || ""), `unnamed apps are not numbered: ${JSON.stringify(first)}`);
      check(first.a !== first.b, `two unnamed apps look the same: ${JSON.stringify(first)}`);
      check(!("hidden" in first), "a hidden app is shown");

      await search(page, `${TAG} Icon`);
      const letter = await eventually(page, () => {
        const t = document.querySelector("#grid .tile");
        return t && !t.querySelector("img") && t.querySelector(".tile-letter");
      });
      check(letter, "an app whose icon cannot be loaded has no letter tile");
      await search(page, "");

      // Other containers start, before and among ours in the engine's list.
      await startApps([
        { appUrl: url("c"), isVisible: "true" },
        { appUrl: url("hidden2"), isVisible: "false" },
      ]);
      await eventually(page, (q) => [...document.querySelectorAll("#grid .tile")].some((t) => t.title.endsWith(q)), `${TAG}-c`);
      const second = await labels();
      check(!!second.c && second.c !== second.a && second.c !== second.b, `the new unnamed app is not told apart: ${JSON.stringify(second)}`);
      check(second.a === first.a && second.b === first.b, `numbers changed when other apps started: ${JSON.stringify([first, second])}`);

      await page.reload();
      await eventually(page, (q) => [...document.querySelectorAll("#grid .tile")].some((t) => t.title.endsWith(q)), `${TAG}-c`);
      const third = await labels();
      check(third.a === first.a && third.b === first.b && third.c === second.c, `numbers changed on reload: ${JSON.stringify([second, third])}`);
    } finally {
      await browser.close();
    }
  },

  // Search narrows the grid; more than 24 apps make pages, and one page shows no page dot.
  async paging() {
    const sets = [];
    for (let i = 1; i <= 30; i++) sets.push({ appUrl: `/state?p${i}`, isVisible: "true", appName: `${TAG} Page app ${String(i).padStart(2, "0")}` });
    await startApps(sets);
    const browser = await launch();
    try {
      const { page } = await openPage(browser);
      await page.goto(URL_BASE + "/");
      await search(page, `${TAG} page`);
      const all = await eventually(page, () => document.querySelectorAll("#pages .dot").length === 2);
      check(all, "30 matching apps do not make two pages");
      if (all) {
        const tiles = await allTiles(page);
        check(tiles.filter((t) => t.page === 0).length === 24 && tiles.filter((t) => t.page === 1).length === 6, `pages hold ${JSON.stringify(tiles.map((t) => t.page))}`);
        check(new Set(tiles.map((t) => t.label)).size === 30, "pages repeat or miss apps");
        await shot(page, "paging-second-page");
      }
      await search(page, `${TAG} page app 07`);
      const one = await page.$$eval("#grid .tile .tile-name", (ns) => ns.map((n) => n.textContent));
      check(one.length === 1 && one[0] === `${TAG} Page app 07`, `search found ${JSON.stringify(one)}`);
      check((await page.locator("#pages .dot").count()) === 0, "one page shows a page dot");
      await search(page, `${TAG} nothing like this`);
      check((await page.locator("#grid .tile").count()) === 0, "a search without a match shows tiles");
    } finally {
      await browser.close();
    }
  },

  // When the device cannot be reached the page says so instead of showing stale tiles; the
  // connection state is explained and refreshed when the page regains focus.
  async unreachable() {
    const list = [app("Reachable app", "/state?r")];
    const browser = await launch();
    try {
      const { page } = await openPage(browser);
      let down = false;
      let state = "offline";
      // When set, the next "/state" answer (with the state as it was asked) waits for it.
      let hold = null;
      let held = false;
      await page.route("**/apps", (r) => (down ? r.abort("connectionrefused") : fulfilApps(r, list)));
      await page.route("**/state", async (r) => {
        if (down) return r.abort("connectionrefused");
        const answer = { status: 200, body: JSON.stringify({ state }) };
        if (hold) {
          const wait = hold;
          hold = null;
          held = true;
          await wait;
        }
        return r.fulfill(answer);
      });
      await page.goto(URL_BASE + "/");
      check(await eventually(page, () => document.querySelectorAll("#grid .tile").length === 1), "the app is not shown");
      check(await eventually(page, () => document.getElementById("state").textContent === "Offline"), "the state is not shown");
      const note = (await page.locator("#offline-note").isVisible()) ? await page.textContent("#offline-note") : "";
      check(/not connected to the Tavrilo cloud/.test(note) && /apps keep working/.test(note), `"Offline" is not explained: ${note}`);

      down = true;
      const noticed = await eventually(page, () => {
        const n = document.getElementById("notice");
        return n && !n.hidden && /cannot be reached/.test(n.textContent) && document.querySelectorAll("#grid .tile").length === 0;
      });
      check(noticed, "failed polls leave the tiles without a notice");
      if (noticed) await shot(page, "unreachable");

      down = false;
      check(
        await eventually(page, () => document.getElementById("notice").hidden && document.querySelectorAll("#grid .tile").length === 1),
        "the page does not recover when the device answers again",
      );

      // Regaining focus asks for the state; regaining it again while that answer (now out of
      // date) is under way asks again once it is in.
      await eventually(page, () => document.getElementById("state").textContent === "Offline");
      let release;
      hold = new Promise((r) => (release = r));
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      const deadline = Date.now() + POLL_WAIT;
      while (!held && Date.now() < deadline) await page.waitForTimeout(50);
      check(held, "regaining focus does not refresh the state");
      state = "online";
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      release();
      check(
        await eventually(page, () => document.getElementById("state").textContent === "Online"),
        "regaining focus while a refresh is under way leaves the state out of date",
      );
      check(!(await page.locator("#offline-note").isVisible()), "the offline note stays while online");
    } finally {
      await browser.close();
    }
  },

  // Polls leave keyboard focus where it is; the letter tile is hidden from screen readers.
  async focus() {
    const list = [app("First", "/state?1"), app("Second", "/state?2"), app("Third", "/state?3")];
    const browser = await launch();
    try {
      const { page } = await openPage(browser);
      let polls = 0;
      await page.route("**/apps", (r) => {
        polls++;
        return fulfilApps(r, list);
      });
      await page.goto(URL_BASE + "/");
      await eventually(page, () => document.querySelectorAll("#grid .tile").length === 3);
      await page.locator("#grid .tile", { hasText: "Second" }).focus();
      await page.evaluate(() => {
        document.activeElement.dataset.marked = "yes";
      });
      const before = polls;
      const deadline = Date.now() + POLL_WAIT;
      while (polls < before + 2 && Date.now() < deadline) await page.waitForTimeout(200);
      const waited = polls >= before + 2;
      check(waited, "the page stopped polling");
      const kept = await page.evaluate(() => document.activeElement && document.activeElement.dataset.marked === "yes");
      check(kept, "keyboard focus was lost when the app list was polled");
      const letters = await page.$$eval("#grid .tile-letter", (ls) => ls.map((l) => l.getAttribute("aria-hidden")));
      check(letters.length === 3 && letters.every((a) => a === "true"), `letter tiles are read out: ${JSON.stringify(letters)}`);
      check((await page.locator("#pages .dot").count()) === 0, "a one-page grid shows a page dot");
    } finally {
      await browser.close();
    }
  },
};

const started = Date.now();
// Progress on standard error, with the time since the start.
function step(what) {
  process.stderr.write(`${((Date.now() - started) / 1000).toFixed(1)}s ${what}\n`);
}

async function main() {
  const name = process.argv[2];
  const scenario = scenarios[name];
  if (!scenario || !URL_BASE) {
    console.error(`usage: TAVRILO_PAGE_URL=... node page_checks.js (${Object.keys(scenarios).join("|")})`);
    return 2;
  }
  try {
    await scenario();
  } finally {
    await removeApps().catch((e) => console.error("could not remove the test containers: " + e.message));
  }
  step("done");
  for (const f of failures) console.log("FAIL: " + f);
  return failures.length ? 1 : 0;
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.log("FAIL: " + (e && e.stack ? e.stack : e));
    process.exit(1);
  },
);
