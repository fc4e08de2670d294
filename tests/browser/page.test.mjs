// The control page in headless Chromium, served by the real quorvia-connect whose management
// server is the scripted page_fixture. Runs inside the network namespace that run.sh made, which
// holds two site networks: eth0 10.77.1.0/24 and eth1 192.168.77.0/24.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { createServer, request } from "node:http";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import { chromium } from "playwright-core";

const { values: opt } = parseArgs({
  options: {
    fixture: { type: "string" },
    connector: { type: "string" },
    data: { type: "string" },
    artifacts: { type: "string" },
    profile: { type: "string" },
  },
});

const NET0 = { value: "eth0|10.77.1.0/24", label: "eth0 · 10.77.1.0/24" };
const NET1 = { value: "eth1|192.168.77.0/24", label: "eth1 · 192.168.77.0/24" };
// One polling cycle of the connector (5 s) plus one refresh of the page (3 s), with room.
const CYCLE_MS = 12000;
// Chromium logs every refused API answer as a failed resource; a test that causes one on
// purpose takes exactly those out of the page's list.
const refused = (status) =>
  new RegExp(`^error: Failed to load resource: the server responded with a status of ${status} `);

function takeRefused(problems, status) {
  const taken = problems.splice(0);
  const other = taken.filter((p) => !refused(status).test(p));
  assert.deepEqual(other, [], `only the ${status} answers may be logged`);
  assert.ok(taken.length > 0, `the ${status} answer is logged`);
}

// Nothing here may outlive its budget; a hang ends the run instead of the CTest limit.
setTimeout(() => {
  console.error("browser test overran its 150 s budget");
  process.exit(1);
}, 150000).unref();

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// page_fixture speaks one JSON line per command.
class Fixture {
  constructor(program, connector, data) {
    this.child = spawn(program, [connector, data], { stdio: ["pipe", "pipe", "inherit"] });
    this.lines = [];
    this.waiting = null;
    createInterface({ input: this.child.stdout }).on("line", (line) => {
      if (this.waiting) {
        this.waiting(line);
        this.waiting = null;
      } else {
        this.lines.push(line);
      }
    });
  }

  async next(ms = 15000) {
    if (this.lines.length) return JSON.parse(this.lines.shift());
    const line = await Promise.race([
      new Promise((resolve) => (this.waiting = resolve)),
      sleep(ms).then(() => null),
    ]);
    if (line === null) throw new Error("page_fixture did not answer");
    return JSON.parse(line);
  }

  async send(command) {
    this.child.stdin.write(command + "\n");
    const answer = await this.next();
    if (answer.ok === false) throw new Error(answer.error);
    return answer;
  }

  async requests(path) {
    const { requests } = await this.send("requests");
    return requests.filter((r) => r.target === path);
  }

  async stop() {
    if (this.child.exitCode !== null) return;
    const ended = new Promise((r) => this.child.once("exit", r));
    this.child.stdin.end("quit\n");
    await Promise.race([ended, sleep(8000)]);
    if (this.child.exitCode === null) this.child.kill("SIGKILL");
  }
}

// Polls `read` until `ok` holds for what it returns, for at most `ms`; fails with the last value.
async function until(what, read, ok, ms = CYCLE_MS) {
  const end = Date.now() + ms;
  let seen;
  for (;;) {
    seen = await read();
    if (ok(seen)) return seen;
    if (Date.now() > end) assert.fail(`${what}: last seen ${JSON.stringify(seen)}`);
    await sleep(100);
  }
}

const text = (page, id) => page.locator("#" + id).textContent();
const untilText = (page, id, want, ms) =>
  until(`#${id} reads ${JSON.stringify(want)}`, () => text(page, id), (t) => t === want, ms);
const hidden = (page, id) => page.locator("#" + id).evaluate((e) => e.hidden);
const disabled = (page, id) => page.locator("#" + id).evaluate((e) => e.disabled);
const options = (page) =>
  page.locator("#networks option").evaluateAll((os) => os.map((o) => ({ value: o.value, label: o.textContent })));
const byValue = (a, b) => a.value.localeCompare(b.value);

// Records console errors, uncaught exceptions and CSP violations of one page. The violation
// listener is injected by the browser driver, which the page's own policy does not govern.
async function watch(page) {
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") problems.push(`${m.type()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI} at ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  return problems;
}

// The desktop shell's script message handler, as the page sees it in the web view.
async function injectBridge(page) {
  await page.addInitScript(() => {
    window.posted = [];
    window.webkit = { messageHandlers: { openURL: { postMessage: (m) => window.posted.push(m) } } };
  });
}

// Clicks the button and returns the window it opens, once that shows `url` without an opener.
async function openedBy(page, button, url) {
  const opened = context.waitForEvent("page");
  await page.click(button);
  const popup = await opened;
  await popup.waitForLoadState("domcontentloaded");
  assert.equal(popup.url(), url);
  assert.equal(await popup.evaluate(() => window.opener === null), true, "the new window has no opener");
  return popup;
}

async function shot(page, name) {
  await page.screenshot({ path: join(opt.artifacts, name + ".png"), fullPage: true });
}

let fixture;
let hello;
let origin;
let context;
let shell; // the page as in the desktop shell, with the openURL handler
let shellProblems;
let instanceLink; // the proxy's launch URL, once a session is active
let browserPage; // the page as in an ordinary browser
let browserProblems;
const portalRequests = [];

before(async () => {
  mkdirSync(opt.artifacts, { recursive: true });
  fixture = new Fixture(opt.fixture, opt.connector, opt.data);
  hello = await fixture.next(20000);
  origin = new URL(hello.launch).origin;
  context = await chromium.launchPersistentContext(opt.profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1000, height: 900 },
    timeout: 30000,
  });
  context.setDefaultTimeout(CYCLE_MS);
  // The customer portal is not reachable from here; its windows get a stand-in page.
  await context.route(`https://${hello.portal_host}/**`, (route) => {
    portalRequests.push(route.request());
    return route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title>Portal</title>" });
  });
});

after(async () => {
  await context?.close().catch(() => {});
  await fixture?.stop();
});

test("the launch address loses its token; before pairing the page shows the unpaired state", async () => {
  assert.match(hello.launch, /^http:\/\/127\.0\.0\.1:\d+\/#[0-9a-f]{64}$/);
  const token = hello.launch.split("#")[1];
  shell = await context.newPage();
  shellProblems = await watch(shell);
  await injectBridge(shell);
  const apiRequests = [];
  shell.on("request", (r) => r.url().includes("/api/") && apiRequests.push(r));
  await shell.goto(hello.launch);

  assert.equal(shell.url(), origin + "/");
  assert.equal(await shell.evaluate(() => location.hash), "");
  assert.equal(await shell.title(), "Quorvia · Tavrel");
  assert.equal(await shell.locator("html").getAttribute("lang"), "de");

  await untilText(shell, "status", "Noch nicht gekoppelt");
  await untilText(shell, "message", "");
  assert.equal(await text(shell, "lan"), "Wird nach dem Koppeln automatisch verbunden.");
  assert.equal(await text(shell, "binding"), "");
  assert.equal(await disabled(shell, "open"), true);
  assert.equal(await hidden(shell, "portal"), true);
  assert.equal(await hidden(shell, "connect"), false);
  assert.equal(await shell.locator("#approve, #internal").count(), 0);

  // The style sheet got past the content policy.
  const look = await shell.evaluate(() => ({
    background: getComputedStyle(document.body).backgroundColor,
    radius: getComputedStyle(document.querySelector("section")).borderTopLeftRadius,
    portal: getComputedStyle(document.getElementById("portal")).display,
  }));
  assert.deepEqual(look, { background: "rgb(255, 250, 245)", radius: "12px", portal: "none" });

  // Every API request carries the token, as JSON, without cookies.
  assert.ok(apiRequests.length > 0);
  for (const r of apiRequests) {
    const h = await r.allHeaders();
    assert.equal(h.authorization, "Local " + token);
    assert.equal(h["content-type"], "application/json");
    assert.equal(h.cookie, undefined);
  }

  // Both site networks of the namespace are offered.
  assert.equal(await hidden(shell, "network-choice"), false);
  assert.deepEqual((await options(shell)).sort(byValue), [NET0, NET1]);
  assert.deepEqual(shellProblems, []);
  await shot(shell, "1-unpaired");
});

test("a failing pairing request shows the answer's text and enables the button again", async () => {
  await fixture.send("fail-start 500");
  await shell.evaluate(() => {
    const button = document.getElementById("connect");
    window.connectDisabled = [];
    new MutationObserver(() => window.connectDisabled.push(button.disabled)).observe(button, {
      attributes: true,
      attributeFilter: ["disabled"],
    });
  });
  await shell.click("#connect");
  await untilText(shell, "message", "Verwaltung verweigert Anfrage (500)\n", 2500);
  await until("connect enabled", () => disabled(shell, "connect"), (d) => d === false);
  assert.deepEqual(await shell.evaluate(() => window.connectDisabled), [true, false]);
  assert.deepEqual(await shell.evaluate(() => window.posted), []);
  takeRefused(shellProblems, 503);
});

test("pairing posts, then hands the activation link to the shell's openURL handler", async () => {
  const code = "c1".repeat(32);
  await fixture.send("start-code " + code);
  await fixture.send("state pending");
  const link = `https://${hello.portal_host}/connect#code=${code}`;

  await shell.click("#connect");
  await until("activation link posted", () => shell.evaluate(() => window.posted), (p) => p.length === 1);
  assert.deepEqual(await shell.evaluate(() => window.posted), [link]);
  const starts = await fixture.requests("/api/device/start");
  assert.equal(starts.length, 2);
  assert.equal(JSON.parse(starts[1].body).platform, "mac");

  await untilText(shell, "status", "Bestätigung im Kundenportal ausstehend");
  assert.equal(await hidden(shell, "portal"), false);
  assert.equal(await hidden(shell, "connect"), false);
  assert.equal(await disabled(shell, "connect"), false);

  await shell.click("#portal");
  await until("portal link posted again", () => shell.evaluate(() => window.posted), (p) => p.length === 2);
  assert.deepEqual(await shell.evaluate(() => window.posted), [link, link]);
  assert.equal(portalRequests.length, 0, "with the handler, no window opens");
  await shot(shell, "2-pending");
});

test("in an ordinary browser the activation link opens in a new window without opener", async () => {
  const code = "c2".repeat(32);
  await fixture.send("start-code " + code);
  const link = `https://${hello.portal_host}/connect#code=${code}`;
  browserPage = await context.newPage();
  browserProblems = await watch(browserPage);
  await browserPage.goto(hello.launch);
  await untilText(browserPage, "status", "Bestätigung im Kundenportal ausstehend");
  assert.equal(await browserPage.evaluate(() => typeof window.webkit), "undefined");

  const popup = await openedBy(browserPage, "#connect", link);
  assert.equal(portalRequests.length, 1);
  assert.equal((await portalRequests[0].allHeaders()).referer, undefined);
  await popup.close();

  const second = await openedBy(browserPage, "#portal", link);
  await second.close();
});

test("a binding hides both pairing buttons and shows pool, instance and the approved network", async () => {
  await fixture.send("state ready 10.77.1.0/24");
  await untilText(shell, "binding", "pool01 · " + hello.instance);
  await untilText(
    shell,
    "lan",
    "Kundennetz 10.77.1.0/24 erkannt – Poolverbindung wird aufgebaut. Geräte nur in Kelvara eintragen.",
  );
  assert.equal(await text(shell, "status"), "Instanz bereit");
  assert.equal(await hidden(shell, "connect"), true);
  assert.equal(await hidden(shell, "portal"), true);
  assert.equal(await disabled(shell, "open"), true, "no pool session, so nothing to open");
  assert.equal(await shell.locator("#networks").inputValue(), NET0.value);
  await shot(shell, "3-ready");
});

test("an active pool session enables the instance button, whose link goes to the shell", async () => {
  await fixture.send("relay accept");
  await untilText(shell, "status", "Direkt mit dem Pool verbunden");
  await untilText(
    shell,
    "lan",
    "Kundennetz 10.77.1.0/24 automatisch verbunden. Geräte nur in Kelvara eintragen.",
  );
  await until("open enabled", () => disabled(shell, "open"), (d) => d === false);

  // The link as the control API hands it out, asked for apart from the page.
  const answer = await fetch(origin + "/api/state", {
    headers: { Authorization: "Local " + hello.launch.split("#")[1] },
  });
  const state = await answer.json();
  assert.equal(state.active, true);
  assert.match(state.open_url, /^http:\/\/127\.0\.0\.1:\d+\/#[0-9a-f]{64}$/);
  await shot(shell, "4-active");

  await shell.click("#open");
  await until("instance link posted", () => shell.evaluate(() => window.posted), (p) => p.length === 3);
  assert.equal(await shell.evaluate(() => window.posted[2]), state.open_url);
  await until("open enabled again", () => disabled(shell, "open"), (d) => d === false);
  instanceLink = state.open_url;
});

// A request from a raw client, which may send any header a browser would not.
function rawGet(url, headers) {
  return new Promise((resolve, reject) => {
    const r = request(url, { headers }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    r.on("error", reject);
    r.end();
  });
}

test("the instance link signs the browser in with a cookie value of its own, never the link's token", async () => {
  assert.ok(instanceLink, "the test before handed out the instance link");
  const token = instanceLink.split("#")[1];
  const proxy = new URL(instanceLink).origin;
  const name = "quorvia_ui_" + token.slice(0, 12);
  const cookieOf = async () => (await context.cookies(proxy)).find((c) => c.name === name);

  const page = await context.newPage();
  const problems = await watch(page);
  await page.goto(instanceLink);
  await page.waitForURL(proxy + "/Kelvara/web/");
  assert.match(await page.content(), /Kelvara instance/);
  const first = await cookieOf();
  assert.ok(first, "signed in");
  assert.match(first.value, /^[0-9a-f]{64}$/);
  assert.notEqual(first.value, token);
  assert.equal(first.httpOnly, true);
  assert.equal(first.sameSite, "Strict");

  // The page may open the link again: a new value, and the instance again.
  await page.goto(instanceLink);
  await page.waitForURL(proxy + "/Kelvara/web/");
  const second = await cookieOf();
  assert.notEqual(second.value, first.value);
  await shot(page, "7-instance");

  // Browsers send a host's cookies to every port of it: another listener on 127.0.0.1 that the
  // browser visits gets the cookie, but not the token.
  const seen = [];
  const other = createServer((req, res) => {
    seen.push(req.headers.cookie ?? "");
    res.end("other listener");
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  try {
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
  } finally {
    other.close();
  }
  assert.equal(seen.length, 1);
  assert.ok(seen[0].includes(`${name}=${second.value}`), seen[0]);
  assert.ok(!seen[0].includes(token), "the token reached another port");

  // With the token a raw client gets nowhere; the value it saw works until it is pushed out.
  const host = { Host: new URL(proxy).host };
  assert.equal(await rawGet(proxy + "/Kelvara/web/", { ...host, Cookie: `${name}=${token}` }), 403);
  assert.equal(await rawGet(proxy + "/Kelvara/web/", { ...host, Cookie: `${name}=${second.value}` }), 200);
  assert.deepEqual(problems, []);
  await page.close();
});

test("choosing the other network posts the selection and the connector reports it", async () => {
  const posted = shell.waitForRequest((r) => r.url() === origin + "/api/select-network");
  await shell.selectOption("#networks", NET1.value);
  const request = await posted;
  assert.equal(request.method(), "POST");
  assert.deepEqual(request.postDataJSON(), { network: NET1.value });
  assert.equal((await request.response()).status(), 200);

  const reports = await until(
    "network report",
    () => fixture.requests("/api/device/network"),
    (r) => r.length > 0,
  );
  assert.equal(JSON.parse(reports[0].body).lan_cidr, "192.168.77.0/24");
  await untilText(shell, "message", "Kundennetz wird automatisch verbunden …");
  assert.equal(await text(shell, "lan"), "Wird nach dem Koppeln automatisch verbunden.");
  assert.equal(await shell.locator("#networks").inputValue(), NET1.value);
  await shot(shell, "5-network-chosen");
});

test("with one network left the choice is hidden", async () => {
  execFileSync("ip", ["link", "set", "eth1", "down"]);
  try {
    await until("choice hidden", () => hidden(shell, "network-choice"), (h) => h === true);
    assert.deepEqual(await options(shell), [NET0]);
  } finally {
    execFileSync("ip", ["link", "set", "eth1", "up"]);
  }
});

test("a reload has no token and shows Denied", async () => {
  await shell.reload();
  assert.equal(shell.url(), origin + "/");
  await untilText(shell, "message", "Denied\n");
  // A failure changes nothing but the message.
  assert.equal(await text(shell, "status"), "Noch nicht verbunden");
  assert.equal(await disabled(shell, "open"), true);
  await shot(shell, "6-denied");
  takeRefused(shellProblems, 403);
});

test("the pages logged no console error and no content policy violation", async () => {
  assert.deepEqual(browserProblems, []);
  assert.deepEqual(shellProblems, []);
});
