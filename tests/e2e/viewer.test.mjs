// A document opened the way a network drive opens it, read in Debian's pdf.js
// viewer in headless Chromium, with the real binary serving the viewer's
// files and the document's bytes.
//
// Run it through scripts/e2e: the binary's port and roots are fixed, so it
// needs private mount and network namespaces where /varnok is a temporary
// folder that this test lays out.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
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
const VIEWER_PACKAGE = '/usr/share/javascript/pdf';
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

// The static root as deployed: real copies of the packaged viewer. Links in
// the package that lead nowhere are left out.
function layOut() {
  for (const dir of ['web', 'build']) {
    fs.cpSync(path.join(VIEWER_PACKAGE, dir), path.join(STATIC, dir), {
      recursive: true,
      dereference: true,
      filter: (source) => fs.existsSync(source),
    });
  }
  const document = path.join(HOME, DOCUMENT);
  fs.mkdirSync(path.dirname(document), { recursive: true });
  fs.writeFileSync(document, makePdf(PAGE_TEXTS));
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
  assert.ok(fs.existsSync(path.join(VIEWER_PACKAGE, 'web/viewer.html')), 'install Debian\'s libjs-pdf');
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

test('a document opened through the service is shown by the viewer', { timeout: 4 * STEP_TIMEOUT }, async () => {
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(STEP_TIMEOUT);
  const failures = [];
  const errors = [];
  page.on('response', (r) => {
    if (r.status() >= 400) failures.push(`${r.status()} ${r.url()}`);
  });
  page.on('requestfailed', (r) => failures.push(`${r.failure()?.errorText} ${r.url()}`));
  page.on('pageerror', (e) => errors.push(String(e)));

  try {
    // The network drive's call, followed by the browser to the viewer.
    const response = await page.goto(`${ORIGIN}/api/open?file=${encodeURIComponent(DOCUMENT)}`);
    const redirect = response.request().redirectedFrom()?.response();
    assert.equal(redirect && (await redirect).status(), 302, 'the open call did not redirect');
    const readUrl = `/api/read/${DOCUMENT}`;
    assert.equal(page.url(), `${ORIGIN}/web/viewer.html?file=${encodeURIComponent(readUrl).replaceAll('%20', '+')}`);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');

    // The viewer has fetched, parsed and laid out the document.
    await page.waitForFunction(() => window.PDFViewerApplication?.pdfDocument && PDFViewerApplication.pagesCount > 0);
    const loaded = await page.evaluate(() => ({
      pagesCount: PDFViewerApplication.pagesCount,
      numPages: PDFViewerApplication.pdfDocument.numPages,
      url: PDFViewerApplication.url,
      toolbar: document.querySelector('#numPages')?.textContent.trim(),
    }));
    assert.equal(loaded.pagesCount, PAGE_TEXTS.length);
    assert.equal(loaded.numPages, PAGE_TEXTS.length);
    assert.equal(decodeURIComponent(new URL(loaded.url, ORIGIN).pathname), readUrl);
    assert.match(loaded.toolbar, new RegExp(`\\b${PAGE_TEXTS.length}\\b`), `page count in the toolbar: ${loaded.toolbar}`);

    // Each page's text shows in its text layer once the page is displayed.
    for (let n = PAGE_TEXTS.length; n >= 1; n--) {
      await page.evaluate((p) => (PDFViewerApplication.page = p), n);
      await page.waitForFunction(
        ([p, text]) => document.querySelector(`.page[data-page-number="${p}"] .textLayer`)?.textContent.includes(text),
        [n, PAGE_TEXTS[n - 1]]);
    }
    await page.waitForFunction(() => PDFViewerApplication.pdfViewer.getPageView(0)?.renderingState === 3);

    fs.mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
    await page.screenshot({ path: SCREENSHOT });

    // Debian's package lacks some of the viewer's files (its translations
    // and most toolbar icons); the viewer does without them, falling back to
    // its own English texts. Every file that the static root holds must have
    // been served.
    const absent = new Set();
    const unexpected = failures.filter((f) => {
      const m = /^404 (http:\/\/[^/]+(\/[^?#]*))$/.exec(f);
      if (!m || m[2].startsWith('/api/') || fs.existsSync(path.join(STATIC, decodeURIComponent(m[2])))) return true;
      absent.add(m[2]);
      return false;
    });
    assert.deepEqual(unexpected, [], 'failed requests');
    assert.deepEqual(errors, [], 'errors in the page');
    if (absent.size) console.log(`not in the packaged viewer, answered 404: ${[...absent].sort().join(' ')}`);
  } catch (e) {
    const failureShot = SCREENSHOT.replace(/\.png$/, '-failure.png');
    await page.screenshot({ path: failureShot }).catch(() => {});
    e.message += `\n\nfailed requests:\n${failures.join('\n') || '(none)'}\npage errors:\n${errors.join('\n') || '(none)'}` +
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
