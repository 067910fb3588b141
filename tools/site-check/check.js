// Opens every page of a built site in headless chromium, as a reader's browser would, and
// reports each page that does not load, throws a JavaScript error, logs a console error,
// fails a request, shows a broken image or links to a page, file or anchor of the site
// that does not exist, or leaves a formula as raw TeX (\( \), \[ \], $$). The site is
// served over HTTP from its folder; a request for anything outside the site counts as a
// failure (the site must read the same offline). The search box is tried over HTTP and
// with the site opened from disk (file://), and every explorer page (explore/*.html) is
// clicked: an observation selected in one of its views must be highlighted in the other.
// Usage: node check.js SITE_DIR SCREENSHOT_DIR COUNTS_FILE [CHROMIUM]
// Writes "PASSED FAILED" (pages) to COUNTS_FILE; exits 1 when a page failed.
"use strict";
const fs = require("fs");
const http = require("http");
const path = require("path");
const { chromium } = require("playwright-core");

const [siteDir, shotDir, countsFile, browserPath = "/usr/bin/chromium"] =
  process.argv.slice(2);
if (!siteDir || !shotDir || !countsFile) {
  console.error("usage: node check.js SITE_DIR SCREENSHOT_DIR COUNTS_FILE [CHROMIUM]");
  process.exit(2);
}
const root = path.resolve(siteDir);
// A word every build of the site has (a help topic), for the search box.
const searchWord = process.env.SITE_CHECK_SEARCH || "cluster_colors";

const types = {
  ".html": "text/html; charset=utf-8", ".css": "text/css", ".js": "text/javascript",
  ".json": "application/json", ".png": "image/png", ".svg": "image/svg+xml",
  ".jpg": "image/jpeg", ".gif": "image/gif", ".woff": "font/woff", ".woff2": "font/woff2",
  ".ttf": "font/ttf", ".xml": "application/xml", ".txt": "text/plain", ".md": "text/plain",
};

// The file a URL path names inside the site, or null.
function siteFile(urlPath) {
  let rel;
  try {
    rel = decodeURIComponent(urlPath);
  } catch (e) {
    return null;
  }
  const file = path.join(root, rel);
  if (file !== root && !file.startsWith(root + path.sep)) return null;
  if (fs.existsSync(file) && fs.statSync(file).isDirectory()) {
    const index = path.join(file, "index.html");
    return fs.existsSync(index) ? index : null;
  }
  return fs.existsSync(file) ? file : null;
}

function htmlPages(dir) {
  let out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out = out.concat(htmlPages(p));
    else if (entry.name.endsWith(".html")) out.push(path.relative(root, p));
  }
  return out.sort();
}

function serve() {
  const server = http.createServer((req, res) => {
    const file = siteFile(new URL(req.url, "http://localhost").pathname);
    if (!file) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not found");
      return;
    }
    res.writeHead(200, { "Content-Type": types[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// An explorer page: a plotly graph of two views (subplots) whose traces share crosstalk
// keys. A real click on an observation of each view must add highlight traces, holding
// that observation's key, to the other view; a double-click clears. Returns what failed,
// or null.
async function explorerLinked(page, spacetime) {
  try {
    await page.waitForFunction(() => {
      const gd = document.querySelector(".js-plotly-plot");
      return gd && gd._fullLayout && gd._fullData && gd._fullData.length > 1;
    }, null, { timeout: 20000 });
  } catch (err) {
    return "the explorer's graph does not appear";
  }
  // A point to click in each view: the first observation with a key, its pixel on the page.
  const targets = await page.evaluate(() => {
    const gd = document.querySelector(".js-plotly-plot");
    const box = gd.getBoundingClientRect();
    // Whether (x, y) lies inside the rings of a trace (null separates rings).
    const inside = (t, x, y) => {
      let hit = false;
      for (let i = 0, j = t.x.length - 1; i < t.x.length; j = i++) {
        if ([t.x[i], t.y[i], t.x[j], t.y[j]].some((v) => v === null)) continue;
        if ((t.y[i] > y) !== (t.y[j] > y) &&
            x < ((t.x[j] - t.x[i]) * (y - t.y[i])) / (t.y[j] - t.y[i]) + t.x[i]) hit = !hit;
      }
      return hit;
    };
    const out = {};
    gd.data.forEach((t, k) => {
      const axis = t.xaxis || "x";
      if (!t.key || !t.x || !t.x.length || out[axis] || t._isCrosstalkTrace) return;
      const full = gd._fullData[k];
      const xa = full._xA || gd._fullLayout[axis.replace("x", "xaxis")];
      const ya = full._yA || gd._fullLayout[(t.yaxis || "y").replace("y", "yaxis")];
      let x, y, key;
      if (t.fill === "toself") {
        // A polygon: the mean of its vertices, where that lies inside it.
        const xs = t.x.filter((v) => v !== null), ys = t.y.filter((v) => v !== null);
        x = xs.reduce((a, b) => a + b, 0) / xs.length;
        y = ys.reduce((a, b) => a + b, 0) / ys.length;
        if (!inside(t, x, y)) return;
        key = [].concat(t.key)[0];
      } else {
        const i = t.x.findIndex((v, n) => v !== null && t.y[n] !== null);
        if (i < 0) return;
        x = t.x[i];
        y = t.y[i];
        key = [].concat(t.key)[i];
      }
      const px = box.left + xa._offset + xa.l2p(xa.d2l ? xa.d2l(x) : x);
      const py = box.top + ya._offset + ya.l2p(ya.d2l ? ya.d2l(y) : y);
      // A corner of the view, where a double-click meets no observation.
      const cx = box.left + xa._offset + 3, cy = box.top + ya._offset + 3;
      out[axis] = { px, py, cx, cy, key: String(key), xaxis: axis };
    });
    return Object.values(out);
  });
  if (targets.length < 2) return `the explorer has ${targets.length} linked view(s), not 2`;
  for (const from of targets) {
    await page.mouse.click(from.px, from.py);
    let lit;
    try {
      await page.waitForFunction((axis) => {
        const gd = document.querySelector(".js-plotly-plot");
        return gd.data.some((t) => t._isCrosstalkTrace && (t.xaxis || "x") !== axis);
      }, from.xaxis, { timeout: 5000 });
      lit = await page.evaluate((axis) => {
        const gd = document.querySelector(".js-plotly-plot");
        return [].concat(...gd.data.filter((t) => t._isCrosstalkTrace && (t.xaxis || "x") !== axis)
          .map((t) => [].concat(t.key).map(String)));
      }, from.xaxis);
    } catch (err) {
      return `a click on ${from.key} in the view of ${from.xaxis} highlights nothing in the other`;
    }
    if (!lit.includes(from.key))
      return `a click on ${from.key} highlights ${lit.slice(0, 3).join(", ")} in the other view`;
    await page.mouse.dblclick(from.cx, from.cy);
    try {
      await page.waitForFunction(() => !document.querySelector(".js-plotly-plot").data
        .some((t) => t._isCrosstalkTrace), null, { timeout: 5000 });
    } catch (err) {
      return "a double-click does not clear the highlight";
    }
  }
  // Hover shows the observation's values, p-value and class.
  const hover = await page.evaluate(() => document.querySelector(".js-plotly-plot")
    .data.map((t) => [].concat(t.text || t.hovertext || "").join(" ")).join(" "));
  if (!/p-value/.test(hover) || !/class/.test(hover)) return "the hover text lacks the p-value or class";
  // A legend of the classes, shown on the page. Where its entries carry counts ("Hot spot
  // (4)", the map's own legend of a space-time page) they must add up to the features of
  // the map; a space-time page must have them, as its series carry no classes.
  const legend = await page.evaluate(() => {
    const gd = document.querySelector(".js-plotly-plot");
    // The legend of traces, or lines written on the page as "<square> Class (n)".
    const texts = [...gd.querySelectorAll(".legend .traces .legendtext")]
      .filter((el) => el.getBoundingClientRect().width > 0).map((el) => el.textContent)
      .concat([...gd.querySelectorAll(".annotation-text")]
        .filter((el) => el.getBoundingClientRect().width > 0)
        .map((el) => el.textContent.trim())
        .filter((t) => /^\u25a0 /.test(t)).map((t) => t.slice(2)));
    const features = new Set(gd.data.filter((t) => t.fill === "toself" &&
      (t.xaxis || "x") === "x" && !t._isCrosstalkTrace).map((t) => String([].concat(t.key)[0])));
    return { texts, features: features.size };
  });
  if (!legend.texts.length) return "the explorer shows no legend of the classes";
  const counted = legend.texts.map((t) => /\((\d+)\)$/.exec(t)).filter((m) => m);
  if (spacetime && counted.length !== legend.texts.length)
    return `the space-time map's legend lacks its class counts: ${legend.texts.join(", ")}`;
  if (counted.length) {
    const total = counted.reduce((a, m) => a + Number(m[1]), 0);
    if (total !== legend.features)
      return `the legend counts ${total} features, the map has ${legend.features}`;
  }
  console.log(`explorer legend: ${legend.texts.join(", ")}`);
  return null;
}

async function main() {
  const pages = htmlPages(root);
  if (!pages.includes("index.html")) {
    console.log(`FAIL: ${root} has no index.html`);
    fs.writeFileSync(countsFile, "0 1\n");
    process.exit(1);
  }
  const server = await serve();
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(origin + "/") || url.startsWith("data:")) return route.continue();
    return route.abort("blockedbyclient");
  });

  const problems = {};   // page -> list of problems
  const ids = {};        // page -> ids of its elements, after its scripts ran
  const links = [];      // [page, absolute URL] of the site's own links
  const note = (page, what) => (problems[page] = problems[page] || []).push(what);

  for (const rel of pages) {
    const page = await context.newPage();
    page.on("pageerror", (err) => note(rel, `JavaScript error: ${err.message}`));
    page.on("console", (msg) => {
      if (msg.type() === "error") note(rel, `console error: ${msg.text()}`);
    });
    page.on("requestfailed", (req) => {
      const why = req.failure() ? req.failure().errorText : "failed";
      const outside = !req.url().startsWith(origin + "/");
      note(rel, outside ? `loads ${req.url()} from outside the site`
                        : `request ${req.url().slice(origin.length)}: ${why}`);
    });
    page.on("response", (res) => {
      if (res.status() >= 400) note(rel, `${res.status()} for ${res.url().slice(origin.length)}`);
    });
    let response = null;
    try {
      response = await page.goto(`${origin}/${rel}`, { waitUntil: "load", timeout: 30000 });
    } catch (err) {
      note(rel, `does not load: ${err.message.split("\n")[0]}`);
    }
    if (response && response.ok()) {
      const found = await page.evaluate(() => ({
        ids: Array.from(document.querySelectorAll("[id]"), (e) => e.id)
          .concat(Array.from(document.querySelectorAll("a[name]"), (e) => e.name)),
        broken: Array.from(document.images)
          .filter((img) => !img.complete || img.naturalWidth === 0)
          .map((img) => img.getAttribute("src")),
        links: Array.from(document.querySelectorAll("a[href]"), (a) => a.href),
        title: document.title,
        // Text a reader sees, without code and without rendered formulas (whose MathML
        // keeps the TeX source as an annotation).
        tex: (() => {
          const body = document.body.cloneNode(true);
          body.querySelectorAll("pre, code, script, style, .katex, textarea")
            .forEach((e) => e.remove());
          const m = body.textContent.match(/\\\(|\\\)|\\\[|\\\]|\$\$/);
          if (!m) return null;
          const at = body.textContent.indexOf(m[0]);
          return body.textContent.slice(Math.max(0, at - 20), at + 40).replace(/\s+/g, " ");
        })(),
      }));
      if (found.tex) note(rel, `raw TeX left on the page: ...${found.tex}...`);
      ids[rel] = new Set(found.ids);
      for (const src of found.broken) note(rel, `broken image: ${src}`);
      if (!found.title) note(rel, "has no title");
      for (const href of found.links) if (href.startsWith(origin + "/")) links.push([rel, href]);
    }
    // The first screen of the home page and of the first article, and each whole page.
    const shot = { "index.html": "home", "articles/tarnwick.html": "article" }[rel];
    if (shot && response && response.ok()) {
      fs.mkdirSync(shotDir, { recursive: true });
      await page.screenshot({ path: path.join(shotDir, `${shot}.png`) });
      await page.screenshot({ path: path.join(shotDir, `${shot}-full.png`), fullPage: true });
    }
    // The search box, where the page has one: a word of the site must give results,
    // whose links are checked with the others.
    if (rel === "index.html" && response && response.ok() && (await page.$("#search-input"))) {
      try {
        await page.fill("#search-input", searchWord);
        await page.waitForSelector("#search-results a", { timeout: 10000 });
        const hits = await page.$$eval("#search-results a", (as) => as.map((a) => a.href));
        for (const href of hits) if (href.startsWith(origin + "/")) links.push([rel, href]);
        console.log(`search for "${searchWord}": ${hits.length} results`);
        await page.screenshot({ path: path.join(shotDir, "search.png") });
      } catch (err) {
        note(rel, `the search box gives no result for "${searchWord}"`);
      }
    }
    if (rel.startsWith("explore/") && response && response.ok()) {
      const why = await explorerLinked(page, /spacetime/.test(rel));
      if (why) note(rel, why);
      else console.log(`explorer ${rel}: a selection in either view is highlighted in the other`);
      await page.screenshot({ path: path.join(shotDir, `${path.basename(rel, ".html")}.png`) });
    }
    await page.close();
  }

  // The search box of the site opened from disk, as the README says to open it: a page
  // from file:// may not fetch() its index. Nothing may be asked of anything but files.
  if (pages.includes("index.html")) {
    const disk = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await disk.newPage();
    const rel = "index.html";
    page.on("pageerror", (err) => note(rel, `JavaScript error (file://): ${err.message}`));
    page.on("request", (req) => {
      if (!req.url().startsWith("file://") && !req.url().startsWith("data:"))
        note(rel, `loads ${req.url()} from outside the site (file://)`);
    });
    await page.goto("file://" + path.join(root, "index.html"), { waitUntil: "load" });
    if (await page.$("#search-input")) {
      try {
        await page.fill("#search-input", searchWord);
        await page.waitForSelector("#search-results a", { timeout: 10000 });
        const hits = await page.$$eval("#search-results a", (as) => as.map((a) => a.href));
        const missing = hits.filter((h) => h.startsWith("file://") &&
                                          !fs.existsSync(decodeURIComponent(new URL(h).pathname)));
        for (const h of missing) note(rel, `search result under file:// links to a missing file: ${h}`);
        console.log(`search for "${searchWord}" from disk (file://): ${hits.length} results`);
        await page.screenshot({ path: path.join(shotDir, "search-file.png") });
      } catch (err) {
        note(rel, `the search box gives no result for "${searchWord}" when the site is ` +
                  "opened from disk (file://)");
      }
    }
    await disk.close();
  }

  // Every link of the site to the site: the file exists, and an anchor exists on its page.
  for (const [rel, href] of links) {
    const url = new URL(href);
    const file = siteFile(url.pathname);
    if (!file) {
      note(rel, `broken link: ${url.pathname}${url.hash}`);
      continue;
    }
    const target = path.relative(root, file);
    const anchor = decodeURIComponent(url.hash.replace(/^#/, ""));
    if (anchor && target.endsWith(".html") && ids[target] && !ids[target].has(anchor))
      note(rel, `broken anchor: ${url.pathname}${url.hash}`);
  }

  await browser.close();
  server.close();
  let failed = 0;
  for (const rel of pages) {
    const list = Array.from(new Set(problems[rel] || []));
    if (list.length) {
      failed += 1;
      console.log(`FAIL ${rel}`);
      for (const p of list.slice(0, 10)) console.log(`    ${p}`);
      if (list.length > 10) console.log(`    ... ${list.length - 10} more`);
    } else {
      console.log(`ok   ${rel}`);
    }
  }
  console.log(`${pages.length} pages, ${links.length} links to the site checked; ` +
              `${pages.length - failed} clean, ${failed} with problems`);
  fs.writeFileSync(countsFile, `${pages.length - failed} ${failed}\n`);
  process.exit(failed ? 1 : 0);
}

main().catch((err) => {
  console.log(`FAIL: the check itself failed: ${err.stack || err}`);
  fs.writeFileSync(countsFile, "0 1\n");
  process.exit(1);
});
