// A document opened the way a network drive opens it and read in the pdf.js
// viewer (laid out by scripts/viewer, as scripts/run does) in headless
// Chromium, with the real binary serving the viewer's files and the
// document's bytes.
//
// Run it through scripts/e2e: the binary's port and roots are fixed, so it
// needs private mount and network namespaces where /varnok is a temporary
// folder that this test lays out.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BIN = process.env.PDF_VIEWER_BIN || path.join(REPO, 'build/pdf-viewer-server');
const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
const SCREENSHOT = process.env.E2E_SCREENSHOT || path.join(REPO, 'build/e2e-viewer.png');
const VIEWER_SCRIPT = path.join(REPO, 'scripts/viewer');
const STATIC = '/varnok/pkg/content/static';
const HOME = '/varnok/run/mnt/home';
const ORIGIN = 'http://127.0.0.1:8888';

// A name with a folder, blanks and non-ASCII letters, so that every step of
// the open call, the redirect and the viewer's read keeps the name intact.
const DOCUMENT = 'reports/Quarterly report 报告.pdf';
const PAGE_TEXTS = ['Hello from page one', 'Goodbye from page two'];

const STEP_TIMEOUT = 60_000;

// A small PDF with one line of Helvetica text on each page.
function makePdf(texts) {
  const objects = [];
  const pageIds = texts.map((_, i) => 4 + 2 * i);
  objects[1] = '<< /Type /Catalog /Pages 2 0 R >>';
  objects[2] = `<< /Type /Pages /Kids [${pageIds.map((id) => `${id} 0 R`).join(' ')}] /Count ${texts.length} >>`;
  objects[3] = '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>';
  texts.forEach((text, i) => {
    const content = `BT /F1 36 Tf 72 680 Td (${text}) Tj ET`;
    objects[pageIds[i]] =
      '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] ' +
      `/Resources << /Font << /F1 3 0 R >> >> /Contents ${pageIds[i] + 1} 0 R >>`;
    objects[pageIds[i] + 1] = `<< /Length ${Buffer.byteLength(content, 'latin1')} >>\nstream\n${content}\nendstream`;
  });
  let out = '%PDF-1.4\n';
  const offsets = [];
  for (let id = 1; id < objects.length; id++) {
    offsets[id] = Buffer.byteLength(out, 'latin1');
    out += `${id} 0 obj\n${objects[id]}\nendobj\n`;
  }
  const xref = Buffer.byteLength(out, 'latin1');
  out += `xref\n0 ${objects.length}\n0000000000 65535 f \n`;
  for (let id = 1; id < objects.length; id++) out += `${String(offsets[id]).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

// The static root laid out as scripts/run lays out content/static, with the
// document in the home root.
function layOut() {
  execFileSync(VIEWER_SCRIPT, ['link', STATIC], { stdio: 'inherit' });
  const document = path.join(HOME, DOCUMENT);
  fs.mkdirSync(path.dirname(document), { recursive: true });
  fs.writeFileSync(document, makePdf(PAGE_TEXTS));
}

// Where a viewer file refers to other files: a page's src and href
// attributes, a style sheet's url() and @import, and the @import lines of the
// translation list.
const REFERENCES = {
  '.html': [/\b(?:src|href)="([^"]*)"/g],
  '.css': [/url\(\s*(?:"([^"]*)"|'([^']*)'|([^)'"]*))\s*\)/g, /@import\s+["']([^"']*)["']/g],
  '.properties': [/^@import url\(([^)]*)\)/gm],
};

function referencesIn(url, text) {
  const refs = [];
  for (const pattern of REFERENCES[path.extname(new URL(url).pathname)] ?? []) {
    for (const m of text.matchAll(pattern)) {
      const ref = m.slice(1).find((g) => g !== undefined).trim();
      // Fragments, data: URLs and other schemes name no file of the viewer.
      if (ref === '' || ref.startsWith('#') || /^[a-z][a-z0-9+.-]*:/i.test(ref)) continue;
      const target = new URL(ref, url);
      target.hash = '';
      refs.push(target.href);
    }
  }
  return refs;
}

class Service {
  constructor() {
    this.cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'viewer-e2e-'));
    const env = { ...process.env };
    delete env.dev;
    this.stdout = '';
    this.stderr = '';
    this.proc = spawn(BIN, [], { cwd: this.cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.setEncoding('utf8').on('data', (d) => (this.stdout += d));
    this.proc.stderr.setEncoding('utf8').on('data', (d) => (this.stderr += d));
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
  }

  async listening(timeout = 20_000) {
    const deadline = Date.now() + timeout;
    while (!this.stderr.includes('HTTP server listening on address=')) {
      if (this.proc.exitCode !== null) throw new Error(`the service ended early:\n${this.stderr}`);
      if (Date.now() > deadline) throw new Error(`the service did not start within ${timeout} ms:\n${this.stderr}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async stop(timeout = 15_000) {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), timeout);
    const result = await this.exited;
    clearTimeout(timer);
    fs.rmSync(this.cwd, { recursive: true, force: true });
    return result;
  }
}

let service;
let context;
let userDataDir;

before(async () => {
  if (process.env.PDF_VIEWER_E2E_SANDBOX !== '1') {
    throw new Error('run this test through scripts/e2e: it lays out /varnok, which must be a temporary folder ' +
                    'in a private mount namespace');
  }
  assert.ok(fs.existsSync(BIN), `no binary at ${BIN}: build it first`);
  assert.ok(fs.existsSync(CHROMIUM), `no browser at ${CHROMIUM}: install Debian's chromium`);
  layOut();
  service = new Service();
  await service.listening();
  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'chromium-profile-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: STEP_TIMEOUT,
    viewport: { width: 1280, height: 900 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
});

after(async () => {
  await context?.close();
  if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
  if (service && service.proc.exitCode === null) await service.stop();
});

test('every file that the viewer page refers to is served', async () => {
  // From the page, through its style sheets and its translation list, to
  // every file they name: icons of buttons that are hidden at first
  // included, which the browser below never asks for.
  const statuses = new Map();
  let next = [`${ORIGIN}/web/viewer.html`];
  while (next.length) {
    const urls = [...new Set(next)].filter((url) => !statuses.has(url));
    next = (await Promise.all(urls.map(async (url) => {
      const response = await fetch(url);
      statuses.set(url, response.status);
      const text = await response.text();
      return response.status === 200 ? referencesIn(url, text) : [];
    }))).flat();
  }
  const notServed = [...statuses].filter(([, status]) => status !== 200).map(([url, status]) => `${status} ${url}`);
  assert.deepEqual(notServed, [], `of ${statuses.size} files`);
  for (const file of ['/web/images/toolbarButton-zoomIn.svg', '/web/images/secondaryToolbarButton-firstPage.svg',
                      '/web/images/loading-icon.gif', '/web/locale/en-US/viewer.properties', '/web/pdf.viewer.js']) {
    assert.ok(statuses.has(`${ORIGIN}${file}`), `${file} is not among the files referred to`);
  }
});

test('a document opened through the service is read in the viewer', { timeout: 4 * STEP_TIMEOUT }, async () => {
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(STEP_TIMEOUT);
  // Every request of the viewer must be answered.
  const failures = [];
  const errors = [];
  context.on('response', (r) => {
    if (r.status() >= 400) failures.push(`${r.status()} ${r.url()}`);
  });
  context.on('requestfailed', (r) => failures.push(`${r.failure()?.errorText} ${r.url()}`));
  page.on('pageerror', (e) => errors.push(String(e)));

  const pageView = (n) => `.page[data-page-number="${n}"]`;
  // Page n is drawn: its canvas finished rendering (state 3) and its text
  // layer holds the text.
  const shown = ([n, text]) => {
    const view = PDFViewerApplication.pdfViewer.getPageView(n - 1);
    return view?.renderingState === 3 &&
           document.querySelector(`.page[data-page-number="${n}"] .textLayer`)?.textContent.includes(text);
  };
  const toolbar = () => ({
    page: PDFViewerApplication.page,
    pageNumber: document.querySelector('#pageNumber').value,
    numPages: document.querySelector('#numPages').textContent.trim(),
    scale: PDFViewerApplication.pdfViewer.currentScale,
    zoom: document.querySelector('#scaleSelect').selectedOptions[0]?.textContent.trim(),
  });

  try {
    // The network drive's call, followed by the browser to the viewer.
    const response = await page.goto(`${ORIGIN}/api/open?file=${encodeURIComponent(DOCUMENT)}`);
    const redirect = response.request().redirectedFrom()?.response();
    assert.equal(redirect && (await redirect).status(), 302, 'the open call did not redirect');
    const readUrl = `/api/read/${DOCUMENT}`;
    assert.equal(page.url(), `${ORIGIN}/web/viewer.html?file=${encodeURIComponent(readUrl).replaceAll('%20', '+')}`);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');

    // The viewer has fetched and parsed the document, and draws page 1.
    await page.waitForFunction(() => window.PDFViewerApplication?.pdfDocument && PDFViewerApplication.pagesCount > 0);
    const loaded = await page.evaluate(() => ({
      pagesCount: PDFViewerApplication.pagesCount,
      url: PDFViewerApplication.url,
    }));
    assert.equal(loaded.pagesCount, PAGE_TEXTS.length);
    assert.equal(decodeURIComponent(new URL(loaded.url, ORIGIN).pathname), readUrl);
    await page.waitForFunction(shown, [1, PAGE_TEXTS[0]]);
    const first = await page.evaluate(toolbar);
    assert.equal(first.pageNumber, '1');
    assert.match(first.numPages, new RegExp(`\\b${PAGE_TEXTS.length}\\b`), `page count in the toolbar: ${first.numPages}`);

    // The next-page button: the toolbar says page 2, and page 2 is drawn.
    await page.click('#next');
    await page.waitForFunction(() => document.querySelector('#pageNumber').value === '2');
    await page.waitForFunction(shown, [2, PAGE_TEXTS[1]]);
    assert.equal((await page.evaluate(toolbar)).page, 2);

    // The zoom-in button: a larger scale, shown in the zoom box, and a wider page.
    const widthBefore = (await page.locator(pageView(2)).boundingBox()).width;
    await page.click('#zoomIn');
    await page.waitForFunction((before) => PDFViewerApplication.pdfViewer.currentScale > before, first.scale);
    await page.waitForFunction(shown, [2, PAGE_TEXTS[1]]);
    const zoomed = await page.evaluate(toolbar);
    assert.notEqual(zoomed.zoom, first.zoom, 'the zoom box did not change');
    assert.ok(Math.abs(parseFloat(zoomed.zoom) - zoomed.scale * 100) < 1, `zoom box ${zoomed.zoom}, scale ${zoomed.scale}`);
    assert.ok((await page.locator(pageView(2)).boundingBox()).width > widthBefore, 'the page did not grow');
    assert.equal(zoomed.pageNumber, '2');

    fs.mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
    await page.screenshot({ path: SCREENSHOT });

    assert.deepEqual(failures, [], 'requests not answered');
    assert.deepEqual(errors, [], 'errors in the page');
  } catch (e) {
    const failureShot = SCREENSHOT.replace(/\.png$/, '-failure.png');
    await page.screenshot({ path: failureShot }).catch(() => {});
    e.message += `\n\nrequests not answered:\n${failures.join('\n') || '(none)'}\npage errors:\n${errors.join('\n') || '(none)'}` +
                 `\nscreenshot: ${failureShot}\nservice log (end):\n${service.stderr.slice(-4000)}`;
    throw e;
  }

  // The service logged the open call and the read on standard output.
  assert.ok(service.stdout.includes(`收到网盘调用： ${DOCUMENT}\n`), `standard output:\n${service.stdout}`);
  assert.ok(service.stdout.includes(`收到请求，读取文件： ${DOCUMENT}\n`), `standard output:\n${service.stdout}`);

  await context.close();
  context = undefined;
  const { code, signal } = await service.stop();
  assert.equal(signal, null, 'the service was killed');
  assert.equal(code, 0, `the service exited with ${code}:\n${service.stderr.slice(-4000)}`);
});
