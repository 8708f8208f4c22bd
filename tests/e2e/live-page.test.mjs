// The live page for phones: the real program, run as a service, serves
// live.htm and its readings; headless Chromium opens it as a phone would
// and the test reads what it shows.
//
//   node --test tests/e2e/live-page.test.mjs   (CORVALIS_PROGRAM=path/to/corvalis)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  mkdtempSync, copyFileSync, writeFileSync, chmodSync, mkdirSync, renameSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { freePort, waitFor, chromiumPath, stopAtEnd } from './browser-support.mjs';

const program = process.env.CORVALIS_PROGRAM;
// In Windows-1252, as the Windows program writes it, with markup in it.
const title = Buffer.from('Serre <Nord> \xe9t\xe9', 'latin1');

async function startService(t) {
  assert.ok(program, 'CORVALIS_PROGRAM names the built program');
  const folder = mkdtempSync(join(tmpdir(), 'corvalis-live-'));
  const port = await freePort();
  copyFileSync(program, join(folder, 'corvalis'));
  chmodSync(join(folder, 'corvalis'), 0o755);
  writeFileSync(
    join(folder, 'corvalis.ini'),
    Buffer.concat([
      Buffer.from(`[ESP8266]\r\nPort=${port}\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nID=T1\r\n`),
      Buffer.from('ChartTitle='), title,
      Buffer.from('\r\n[Extras]\r\nLivePage=1\r\n'),
    ]),
  );
  mkdirSync(join(folder, 'runtime'), { mode: 0o700 });
  const child = spawn(join(folder, 'corvalis'), ['--service'], {
    cwd: '/',
    env: { ...process.env, XDG_RUNTIME_DIR: join(folder, 'runtime') },
    stdio: 'ignore',
  });
  const run = { base: `http://127.0.0.1:${port}`, browser: null, folder };
  stopAtEnd(t, child, folder, run);
  await waitFor('the server', async () => (await fetch(`${run.base}/nothing`)).status === 404);
  return run;
}

async function send(run, left, right, rssi) {
  const reply = await fetch(
    `${run.base}/?id=T1&leftaxis=${left}&rightaxis=${right}&rssi=${rssi}&interval=5`,
  );
  assert.equal(reply.status, 200);
}

async function openAsPhone(run, path) {
  const root = process.getuid?.() === 0;
  run.browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      ...(root ? ['--no-sandbox'] : [])],
  });
  const context = await run.browser.newContext({
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 3,
    isMobile: true,
    hasTouch: true,
  });
  const page = await context.newPage();
  await page.goto(`${run.base}${path}`);
  await page.waitForFunction(() => window.liveReady === true, null, { timeout: 20000 });
  return page;
}

function shown(page) {
  return page.evaluate(() => {
    const c = window.liveChart;
    const box = document.getElementById('chart').getBoundingClientRect();
    return {
      url: location.pathname,
      pageWidth: document.documentElement.scrollWidth,
      chartBox: { left: box.left, width: box.width },
      chartWidth: c ? c.chartWidth : 0,
      temperature: c ? c.series[0].xData.length : 0,
      volts: c ? c.series[1].xData.length : 0,
      lastTemperature: c ? c.series[0].yData.at(-1) : null,
      lastVolts: c ? c.series[1].yData.at(-1) : null,
      leftOpposite: c ? c.yAxis[0].opposite : null,
      rightOpposite: c ? c.yAxis[1].opposite : null,
      // What the eye sees: the drawn lines' colours and the axes' titles.
      // A single point draws no line.
      temperatureStroke: c?.series[0].graph ? c.series[0].graph.attr('stroke') : null,
      voltsStroke: c?.series[1].graph ? c.series[1].graph.attr('stroke') : null,
      leftTitle: c ? c.yAxis[0].axisTitle.textStr : null,
      rightTitle: c ? c.yAxis[1].axisTitle.textStr : null,
      leftTitleColour: c ? c.yAxis[0].axisTitle.element.getAttribute('style') : null,
      title: document.getElementById('title').textContent,
      titleBox: document.getElementById('title').getBoundingClientRect().width,
      documentTitle: document.title,
      tile: {
        temperature: document.getElementById('temperature').textContent,
        battery: document.getElementById('battery').textContent,
        ago: document.getElementById('ago').textContent,
      },
      marker: window.stillTheSamePage === true,
    };
  });
}

test('the live page fills a phone screen, shows the latest reading and draws a new one', async (t) => {
  const run = await startService(t);
  await send(run, '20.5', '4100', '-60');
  await send(run, '22.5', '3900', '-64');
  // #every=1 asks every second, not every 15.
  const page = await openAsPhone(run, '/live.htm#every=1');
  // "/" leads to the live page.
  const other = await page.context().newPage();
  await other.goto(`${run.base}/`);
  assert.equal(new URL(other.url()).pathname, '/live.htm');
  await other.close();

  const before = await shown(page);
  assert.equal(before.pageWidth, 390, 'nothing is wider than the screen');
  assert.equal(before.chartBox.left, 0);
  assert.equal(before.chartBox.width, 390);
  assert.ok(before.chartWidth >= 389, JSON.stringify(before));
  assert.equal(before.temperature, 2);
  assert.equal(before.volts, 2);
  assert.equal(before.leftOpposite, false, 'the temperature axis is on the left');
  assert.equal(before.rightOpposite, true, 'the volts axis is on the right');
  assert.equal(before.tile.temperature, '22.5\u00b0');
  assert.equal(before.tile.battery, 'Battery 3.90 V');
  assert.match(before.tile.ago, /^\d+ s ago$/);
  // The chart's title, as the chart page shows it, so two rooms differ.
  assert.equal(before.title, 'Serre <Nord> \u00e9t\u00e9');
  assert.equal(before.documentTitle, 'Serre <Nord> \u00e9t\u00e9');
  assert.ok(before.titleBox <= 390, JSON.stringify(before));
  // The chart page's colours, and units on the axes.
  assert.equal(before.temperatureStroke.toLowerCase(), '#55f');
  assert.equal(before.voltsStroke.toLowerCase(), '#f00');
  assert.equal(before.leftTitle, '\u00b0C');
  assert.equal(before.rightTitle, 'V');
  assert.match(before.leftTitleColour, /#00f|rgb\(0, 0, 255\)/i);

  await page.evaluate(() => {
    window.stillTheSamePage = true;
  });
  // The log's stamps are whole seconds: one reading is drawn, the page
  // asks again within that second or the next, and another reading of
  // the same second must not go missing, nor the first be drawn twice.
  await send(run, '-1.5', '3850', '-66');
  await waitFor('the new reading on the page', async () => (await shown(page)).temperature === 3);
  await send(run, '-2.0', '3840', '-66');
  const after = await waitFor('the second new reading on the page', async () => {
    const now = await shown(page);
    return now.temperature >= 4 ? now : null;
  });
  await new Promise((r) => setTimeout(r, 2500));
  const settled = await shown(page);
  assert.ok(settled.marker, 'the page was not loaded again');
  assert.equal(settled.temperature, 4, 'each reading is drawn once');
  assert.equal(settled.volts, 4);
  assert.equal(after.lastTemperature, -2);
  assert.equal(after.lastVolts, 3.84);
  assert.equal(settled.tile.temperature, '-2.0\u00b0');
  assert.equal(settled.tile.battery, 'Battery 3.84 V');
});

test('a log written anew while the page is open is drawn anew, not added to', async (t) => {
  const run = await startService(t);
  await send(run, '20.5', '4100', '-60');
  await send(run, '21.5', '4000', '-61');
  await send(run, '22.5', '3900', '-62');
  const page = await openAsPhone(run, '/live.htm#every=1');
  assert.equal((await shown(page)).temperature, 3);
  await page.evaluate(() => {
    window.stillTheSamePage = true;
  });

  // As the daily trim does: the log replaced whole, shorter than it was.
  const stamp = Math.floor(Date.now() / 1000) - new Date().getTimezoneOffset() * 60;
  const log = join(run.folder, 'Data', 'HCDataFile.txt');
  writeFileSync(`${log}.new`, `${stamp};18.25;3.80;-65\r\n`);
  renameSync(`${log}.new`, log);
  const redrawn = await waitFor('the new log on the page', async () => {
    const now = await shown(page);
    return now.temperature === 1 ? now : null;
  });
  assert.ok(redrawn.marker, 'the page was not loaded again');
  assert.equal(redrawn.lastTemperature, 18.25);
  assert.equal(redrawn.tile.temperature, '18.3\u00b0');

  // And it goes on from there.
  await send(run, '-0.5', '3790', '-66');
  const after = await waitFor('the next reading', async () => {
    const now = await shown(page);
    return now.temperature === 2 ? now : null;
  });
  assert.equal(after.lastTemperature, -0.5);
});
