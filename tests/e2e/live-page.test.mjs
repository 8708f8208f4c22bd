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
import { dirname, join } from 'node:path';
import { chromium } from 'playwright-core';
import { freePort, waitFor, chromiumPath, stopAtEnd } from './browser-support.mjs';

const program = process.env.CORVALIS_PROGRAM;
// In Windows-1252, as the Windows program writes it, with markup in it.
const title = Buffer.from('Serre <Nord> \xe9t\xe9', 'latin1');

// extras: more lines of [Extras]; logs: log files by their path in the
// folder, written before the program starts.
async function startService(t, { chartTitle = title, days, extras = '', logs = {} } = {}) {
  assert.ok(program, 'CORVALIS_PROGRAM names the built program');
  const folder = mkdtempSync(join(tmpdir(), 'corvalis-live-'));
  const port = await freePort();
  copyFileSync(program, join(folder, 'corvalis'));
  chmodSync(join(folder, 'corvalis'), 0o755);
  writeFileSync(
    join(folder, 'corvalis.ini'),
    Buffer.concat([
      Buffer.from(`[ESP8266]\r\nPort=${port}\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nID=T1\r\n`),
      Buffer.from('ChartTitle='), Buffer.from(chartTitle),
      Buffer.from(`\r\n${days ? `Days=${days}\r\n` : ''}[Extras]\r\nLivePage=1\r\n${extras}`),
    ]),
  );
  for (const [path, text] of Object.entries(logs)) {
    mkdirSync(dirname(join(folder, path)), { recursive: true });
    writeFileSync(join(folder, path), text);
  }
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

async function send(run, left, right, rssi, id = 'T1') {
  const reply = await fetch(
    `${run.base}/?id=${id}&leftaxis=${left}&rightaxis=${right}&rssi=${rssi}&interval=5`,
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
      // With one transmitter nothing is above the title, and no selector
      // or link is shown.
      titleTop: document.getElementById('title').getBoundingClientRect().top,
      controls: [...document.querySelectorAll('select, a')].filter((e) => e.offsetParent !== null)
        .length,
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
  assert.equal(before.titleTop, 0);
  assert.equal(before.controls, 0, 'no selector and no link with one transmitter');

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

// Three transmitters, each logging on a clock of its own: the first one
// every 30 s for two days (so many lines that a pixel holds several), a
// freezer every 97 s and a greenhouse every 5 min, all up to a few seconds
// ago.
function localSeconds() {
  return Math.floor(Date.now() / 1000) - new Date().getTimezoneOffset() * 60;
}

function logOf(count, step, end, temperature) {
  return Array.from({ length: count }, (_, i) => ({
    stamp: end - (count - 1 - i) * step,
    temperature: temperature(i).toFixed(2),
    volts: (3.5 + (i % 7) / 10).toFixed(2),
  }));
}

function logText(lines) {
  return lines.map((l) => `${l.stamp};${l.temperature};${l.volts};-61\r\n`).join('');
}

function day(stamp) {
  return new Date(stamp * 1000).toISOString().slice(0, 10);
}

async function startThree(t) {
  const now = localSeconds();
  const devices = [
    { key: '', title: 'Garage', path: 'Data/HCDataFile.txt',
      log: logOf(6000, 30, now - 5, (i) => 12 + 6 * Math.sin(i / 300)) },
    { key: 'freezer', title: 'Freezer <cellar>', path: 'Data/freezer/HCDataFile.txt',
      log: logOf(30, 97, now - 8, (i) => -18 - (i % 5) * 0.25) },
    { key: 'greenhouse', title: 'Greenhouse', path: 'Data/greenhouse/HCDataFile.txt',
      log: logOf(12, 300, now - 12, (i) => 24 + i * 0.5) },
  ];
  const run = await startService(t, {
    chartTitle: 'Garage',
    days: 4,
    extras: 'Devices=freezer,greenhouse\r\nfreezer.ID=FZ1\r\nfreezer.ChartTitle=Freezer <cellar>\r\n' +
      'greenhouse.ID=GH\r\ngreenhouse.ChartTitle=Greenhouse\r\n',
    logs: Object.fromEntries(devices.map((d) => [d.path, logText(d.log)])),
  });
  return { run, devices };
}

// The days a device's log covers, as the export asks for them.
function csvOf(key, lines) {
  return `/export.csv?device=${key}&from=${day(lines[0].stamp)}&to=${day(lines.at(-1).stamp)}`;
}

function chosen(page) {
  return page.evaluate(() => {
    const c = window.liveChart;
    const address = (a) => {
      const url = new URL(a.href);
      return url.pathname + url.search;
    };
    return {
      hash: location.hash,
      selected: document.getElementById('device').value,
      entries: [...document.getElementById('device').options].map((o) => o.textContent),
      series: c.series.map((s) => s.name),
      points: c.series[0].xData.length,
      title: document.getElementById('title').textContent,
      csv: address(document.getElementById('csv')),
      csvShown: document.getElementById('csv').offsetParent !== null,
    };
  });
}

function compared(page) {
  return page.evaluate(() => {
    const c = window.liveChart;
    const rgb = (colour) => {
      const probe = document.createElement('div');
      probe.style.color = colour;
      return probe.style.color;
    };
    const text = (box, name) => box.querySelector(`.${name}`).textContent;
    return {
      hash: location.hash,
      selected: document.getElementById('device').value,
      pageWidth: document.documentElement.scrollWidth,
      axes: c.yAxis.length,
      axisTitle: c.yAxis[0].axisTitle.textStr,
      lines: c.series.map((s) => ({
        legend: s.legendItem.element.textContent,
        legendRight: s.legendItem.element.getBoundingClientRect().right,
        stamps: Array.from(s.xData),
        values: Array.from(s.yData),
        drawn: s.points.map((p) => [p.x, p.y]),
        stroke: s.graph ? rgb(s.graph.attr('stroke')) : null,
      })),
      tiles: [...document.querySelectorAll('#tiles .device')].map((box) => {
        const url = new URL(box.querySelector('a').href);
        const edge = box.getBoundingClientRect();
        return {
          name: text(box, 'name'),
          temperature: text(box, 'temperature'),
          battery: text(box, 'battery'),
          ago: text(box, 'ago'),
          csv: url.pathname + url.search,
          colour: box.style.borderLeftColor,
          right: edge.right,
        };
      }),
      singleTileShown: document.getElementById('tile').offsetParent !== null,
    };
  });
}

test('the selector shows each transmitter and keeps its choice after # across a reload', async (t) => {
  const { run, devices } = await startThree(t);
  const page = await openAsPhone(run, '/live.htm#every=1');
  const first = await chosen(page);
  assert.deepEqual(first.entries, ['Garage', 'Freezer <cellar>', 'Greenhouse', 'All devices']);
  assert.equal(first.selected, '', 'the first transmitter is shown first');
  assert.equal(first.hash, '#every=1');
  assert.deepEqual(first.series, ['Temperature', 'Volts']);
  assert.equal(first.points, 6000);
  assert.equal(first.title, 'Garage');
  assert.ok(first.csvShown);
  assert.equal(first.csv, csvOf('', devices[0].log));
  // Zoomed in on the last hour, the link asks for that hour's days.
  await page.evaluate(() => {
    const time = window.liveChart.xAxis[0];
    time.setExtremes(time.getExtremes().max - 3600000, time.getExtremes().max);
  });
  const last = devices[0].log.at(-1).stamp;
  const zoomed = await chosen(page);
  assert.equal(zoomed.csv, `/export.csv?device=&from=${day(last - 3600)}&to=${day(last)}`);
  assert.notEqual(zoomed.csv, first.csv);

  await page.selectOption('#device', 'freezer');
  await page.waitForFunction(() => window.liveReady === true);
  const freezer = await chosen(page);
  assert.equal(freezer.hash, '#every=1&device=freezer');
  assert.equal(freezer.points, 30);
  assert.equal(freezer.title, 'Freezer <cellar>');
  assert.equal(freezer.csv, csvOf('freezer', devices[1].log));
  // The link leads to the freezer's log, every line of it.
  const csv = await fetch(`${run.base}${freezer.csv}`);
  assert.equal(csv.status, 200);
  const csvLines = (await csv.text()).trimEnd().split(/\r?\n/);
  assert.equal(csvLines[0], 'time,temperature_c,battery_v,rssi_dbm');
  assert.equal(csvLines.length, 1 + 30);

  await page.reload();
  await page.waitForFunction(() => window.liveReady === true);
  const reloaded = await chosen(page);
  assert.equal(reloaded.selected, 'freezer');
  assert.equal(reloaded.points, 30);
  assert.equal(reloaded.title, 'Freezer <cellar>');

  // Back to the first transmitter: the page's address as it was.
  await page.selectOption('#device', '');
  await page.waitForFunction(() => window.liveReady === true);
  const back = await chosen(page);
  assert.equal(back.hash, '#every=1');
  assert.equal(back.points, 6000);

  // A key the program does not have shows the first transmitter.
  await page.goto('about:blank');
  await page.goto(`${run.base}/live.htm#device=attic`);
  await page.waitForFunction(() => window.liveReady === true);
  const unknown = await chosen(page);
  assert.equal(unknown.selected, '');
  assert.equal(unknown.hash, '');
  assert.equal(unknown.title, 'Garage');
});

test('All devices draws every transmitter on its own stamps on one axis, with a tile each', async (t) => {
  const { run, devices } = await startThree(t);
  const page = await openAsPhone(run, '/live.htm#every=1&device=*');
  const view = await compared(page);
  assert.equal(view.selected, '*');
  assert.equal(view.pageWidth, 390, 'nothing is wider than the screen');
  assert.equal(view.axes, 1, 'one temperature axis for all');
  assert.equal(view.axisTitle, '\u00b0C');
  assert.equal(view.singleTileShown, false);
  assert.equal(view.lines.length, 3);
  const from = day(Math.min(...devices.map((d) => d.log[0].stamp)));
  const to = day(Math.max(...devices.map((d) => d.log.at(-1).stamp)));
  devices.forEach((device, i) => {
    const line = view.lines[i];
    const what = device.title;
    assert.equal(line.legend, device.title);
    assert.ok(line.legendRight <= 390, what);
    // Every point as its log holds it, on its own stamps.
    assert.deepEqual(line.stamps, device.log.map((l) => l.stamp * 1000), what);
    assert.deepEqual(line.values, device.log.map((l) => Number(l.temperature)), what);
    // What is drawn are logged points, the first and last among them, and
    // the line reaches the log's lowest and highest temperature.
    const logged = new Map(line.stamps.map((x, n) => [x, line.values[n]]));
    for (const [x, y] of line.drawn) assert.equal(logged.get(x), y, `${what} at ${x}`);
    assert.deepEqual(line.drawn[0], [line.stamps[0], line.values[0]], what);
    assert.deepEqual(line.drawn.at(-1), [line.stamps.at(-1), line.values.at(-1)], what);
    const drawnValues = line.drawn.map(([, y]) => y);
    assert.equal(Math.min(...drawnValues), Math.min(...line.values), what);
    assert.equal(Math.max(...drawnValues), Math.max(...line.values), what);

    const tile = view.tiles[i];
    assert.equal(tile.name, device.title);
    assert.equal(tile.temperature, `${Number(device.log.at(-1).temperature).toFixed(1)}\u00b0`);
    assert.equal(tile.battery, `Battery ${device.log.at(-1).volts} V`);
    assert.match(tile.ago, /^\d+ s ago$/);
    assert.equal(tile.csv, `/export.csv?device=${device.key}&from=${from}&to=${to}`);
    assert.ok(line.stroke, `${what} draws a line`);
    assert.equal(tile.colour, line.stroke, `${what}: the tile in its line's colour`);
    assert.ok(tile.right <= 390, what);
  });
  assert.equal(new Set(view.lines.map((l) => l.stroke)).size, 3, 'three colours');
  // The first transmitter's link, with its empty key, leads to its log.
  const csv = await (await fetch(`${run.base}${view.tiles[0].csv}`)).text();
  assert.equal(csv.trimEnd().split(/\r?\n/).length, 1 + 6000);
  // The first log has more lines than the phone has pixels, so the checks
  // above saw a line drawn from some of its points.
  assert.ok(view.lines[0].drawn.length < 6000, `${view.lines[0].drawn.length} drawn`);

  // A new reading of one transmitter goes onto its own line only.
  await send(run, '12.5', '3700', '-60', 'GH');
  const after = await waitFor('the greenhouse reading', async () => {
    const now = await compared(page);
    return now.lines[2].stamps.length === 13 ? now : null;
  });
  assert.equal(after.lines[2].values.at(-1), 12.5);
  assert.equal(after.lines[0].stamps.length, 6000);
  assert.equal(after.lines[1].stamps.length, 30);
  assert.equal(after.tiles[2].temperature, '12.5\u00b0');
  assert.equal(after.tiles[2].battery, 'Battery 3.70 V');

  await page.reload();
  await page.waitForFunction(() => window.liveReady === true);
  const reloaded = await compared(page);
  assert.equal(reloaded.selected, '*');
  assert.equal(reloaded.lines.length, 3);
});
