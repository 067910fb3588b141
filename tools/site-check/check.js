// Opens every page of a built site in headless chromium, as a reader's browser would, and
// reports each page that does not load, throws a JavaScript error, logs a console error,
// fails a request, shows a broken image or links to a page, file or anchor of the site
// that does not exist. The site is served over HTTP from its folder; a request for
// anything outside the site counts as a failure (the site must read the same offline).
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
      }));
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
    await page.close();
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
