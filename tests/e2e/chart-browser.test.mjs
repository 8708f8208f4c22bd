// The real program, started offscreen, takes readings over HTTP; headless
// Chromium then opens the chart page from the program's own server and the
// test reads what the chart drew from the page's Highcharts object.
//
//   node --test tests/e2e/chart-browser.test.mjs   (CORVALIS_PROGRAM=path/to/corvalis)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, copyFileSync, writeFileSync, chmodSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { freePort, waitFor, chromiumPath, stopAtEnd } from './browser-support.mjs';

const program = process.env.CORVALIS_PROGRAM;

// Starts the program in a folder of its own with the given lines in its
// settings section (and the given data log), and stops it and removes the
// folder when the test ends.
async function startProgram(t, settingsLines, log) {
  assert.ok(program, 'CORVALIS_PROGRAM names the built program');
  const folder = mkdtempSync(join(tmpdir(), 'corvalis-browser-'));
  const port = await freePort();
  copyFileSync(program, join(folder, 'corvalis'));
  chmodSync(join(folder, 'corvalis'), 0o755);
  writeFileSync(
    join(folder, 'corvalis.ini'),
    `[ESP8266]\r\nPort=${port}\r\nAuto=1\r\nID=T1\r\n${settingsLines.map((l) => `${l}\r\n`).join('')}`,
  );
  mkdirSync(join(folder, 'config'));
  mkdirSync(join(folder, 'runtime'), { mode: 0o700 });
  if (log !== undefined) {
    mkdirSync(join(folder, 'Data'));
    writeFileSync(join(folder, 'Data', 'HCDataFile.txt'), log);
  }

  const child = spawn(join(folder, 'corvalis'), [], {
    cwd: '/',
    env: {
      ...process.env,
      QT_QPA_PLATFORM: 'offscreen',
      XDG_CONFIG_HOME: join(folder, 'config'),
      XDG_RUNTIME_DIR: join(folder, 'runtime'),
    },
    stdio: 'ignore',
  });
  const run = { base: `http://127.0.0.1:${port}`, browser: null };
  stopAtEnd(t, child, folder, run);
  await waitFor('the server', async () => (await fetch(`${run.base}/nothing`)).status === 404);
  return run;
}

async function sendReadings(run, readings, id = 'T1') {
  for (const [left, right, rssi] of readings) {
    const reply = await fetch(
      `${run.base}/?id=${id}&leftaxis=${left}&rightaxis=${right}&rssi=${rssi}&interval=5`,
    );
    assert.equal(reply.status, 200);
    assert.equal(await reply.text(), `"ESP8266 Corvalis" received: ${id},  ${left},   ${right}`);
  }
}

// Opens the chart page in Chromium once its chart is drawn.
async function openPage(run, pagePath = '/HighChart.htm') {
  const root = process.getuid?.() === 0;
  run.browser ??= await chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', ...(root ? ['--no-sandbox'] : [])],
  });
  const page = await run.browser.newPage();
  await page.goto(`${run.base}${pagePath}`);
  await page.waitForFunction(() => window.Highcharts && window.Highcharts.charts.find(Boolean), null, {
    timeout: 20000,
  });
  return page;
}

// Opens the chart page in Chromium and returns what the chart drew: the
// series, both axes with their extremes and tick positions, the legend, and
// the scripts the page loaded.
async function openChart(run, pagePath = '/HighChart.htm') {
  const root = process.getuid?.() === 0;
  run.browser ??= await chromium.launch({
    executablePath: chromiumPath(),
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...(root ? ['--no-sandbox'] : []),
    ],
  });
  const page = await run.browser.newPage();
  const scripts = [];
  page.on('response', (response) => {
    if (response.request().resourceType() === 'script') scripts.push([new URL(response.url()).pathname, response.status()]);
  });
  await page.goto(`${run.base}${pagePath}`);
  const chart = await page.waitForFunction(() => {
    const c = window.Highcharts && window.Highcharts.charts.find(Boolean);
    if (!c) return null;
    const byName = (name) => c.series.find((s) => s.name === name);
    const axis = (a) => ({
      min: a.min,
      max: a.max,
      tickInterval: a.tickInterval,
      ticks: a.tickPositions.slice(),
      opposite: a.opposite,
      title: a.options.title.text,
    });
    const legendItems = c.legend.allItems || [];
    return {
      title: c.title.textStr,
      pageTitle: document.title,
      volts: byName('Volts')?.xData.length,
      temperature: byName('Temperature')?.xData.length,
      lastTemperature: byName('Temperature')?.yData.at(-1),
      lastVolts: byName('Volts')?.yData.at(-1),
      left: axis(c.yAxis[0]),
      right: axis(c.yAxis[1]),
      legend: {
        drawn: Boolean(c.legend.group && c.legend.display !== false),
        items: legendItems.filter((item) => item.legendItem).map((item) => item.name),
      },
    };
  }, null, { timeout: 20000 });
  return { scripts, drawn: await chart.jsonValue() };
}

const readings = [
  ['20.5', '4100', '-60'],
  ['21.0', '4050', '-61'],
  ['21.5', '4000', '-62'],
  ['22.0', '3950', '-63'],
  ['22.5', '3900', '-64'],
];

test('the chart page served by the program draws both series', async (t) => {
  const run = await startProgram(t, ['Days=1']);
  await sendReadings(run, readings);
  const { scripts, drawn } = await openChart(run);

  assert.deepEqual(scripts.sort(), [['/js/highstock.js', 200], ['/js/jquery.min.js', 200]]);
  // The first line of the log is never a point, so five readings give four.
  assert.equal(drawn.temperature, readings.length - 1);
  assert.equal(drawn.volts, readings.length - 1);
  assert.equal(drawn.lastTemperature, 22.5);
  assert.equal(drawn.lastVolts, 3.9);
  assert.equal(drawn.left.title, 'Temperature');
  assert.equal(drawn.left.opposite, false, 'the temperature axis is on the left');
  assert.equal(drawn.right.opposite, true, 'the battery axis is on the right');

  // Default settings: -10 to 40 degrees with a tick every 2. The library
  // thins ticks too dense for the chart's height to a multiple of the
  // interval and may then round an end out to its next tick, but no further.
  // Ticks aligned with the volts axis gave -32 to 64 by 32 instead.
  const { left, right } = drawn;
  assert.ok(left.min <= -10 && left.min > -10 - left.tickInterval, JSON.stringify(left));
  assert.ok(left.max >= 40 && left.max < 40 + left.tickInterval, JSON.stringify(left));
  assert.equal(left.tickInterval % 2, 0, JSON.stringify(left));
  assert.ok(left.tickInterval <= (40 - -10) / 4, JSON.stringify(left));
  assert.ok(Math.abs(right.min - 2.8) < 1e-9, JSON.stringify(right));
  assert.ok(Math.abs(right.ticks[0] - 2.8) < 1e-9, JSON.stringify(right));
  assert.ok(Math.abs(right.tickInterval - 0.1) < 1e-9, JSON.stringify(right));

  assert.ok(drawn.legend.drawn, 'the legend is shown');
  assert.deepEqual(drawn.legend.items, ['Volts', 'Temperature']);
});

test('the temperature axis follows the chart settings exactly', async (t) => {
  const run = await startProgram(t, ['Days=1', 'MaxTemp=30', 'MinTemp=0', 'Interval=10']);
  await sendReadings(run, readings);
  const { drawn } = await openChart(run);

  assert.equal(drawn.left.min, 0);
  assert.equal(drawn.left.max, 30);
  assert.deepEqual(drawn.left.ticks, [0, 10, 20, 30]);
  assert.ok(Math.abs(drawn.right.min - 2.8) < 1e-9, JSON.stringify(drawn.right));
  assert.deepEqual(drawn.legend.items, ['Volts', 'Temperature']);
});

test('a title with quotes, a backslash and characters beyond Windows-1252 reaches the chart as typed', async (t) => {
  const title = 'Bob\'s "Теплица" Süd \\ 1°C 😀';
  const run = await startProgram(t, ['Days=1', `ChartTitle=${title}`]);
  await sendReadings(run, readings);
  const { drawn } = await openChart(run);

  assert.equal(drawn.title, title);
  assert.equal(drawn.pageTitle, title);
  assert.equal(drawn.temperature, readings.length - 1);
});

test('each transmitter of [Extras] Devices has its own page, drawn with its title and its own axis', async (t) => {
  const run = await startProgram(t, [
    'Days=1',
    'ChartTitle=Shed',
    'Interval=10',
    '[Extras]',
    'Devices=freezer',
    'freezer.ID=FZ1',
    'freezer.ChartTitle=Freezer',
    'freezer.MaxTemp=0',
    'freezer.MinTemp=-30',
  ]);
  const frozen = [
    ['-18.5', '3900', '-70'],
    ['-19.0', '3890', '-71'],
    ['-19.5', '3880', '-72'],
  ];
  await sendReadings(run, readings);
  await sendReadings(run, frozen, 'FZ1');
  const shed = (await openChart(run)).drawn;
  const freezer = (await openChart(run, '/HighChart_freezer.htm')).drawn;

  assert.equal(shed.title, 'Shed');
  assert.equal(shed.temperature, readings.length - 1);
  assert.equal(shed.lastTemperature, 22.5);
  assert.equal(freezer.title, 'Freezer');
  assert.equal(freezer.pageTitle, 'Freezer');
  assert.equal(freezer.temperature, frozen.length - 1);
  assert.equal(freezer.lastTemperature, -19.5);
  assert.equal(freezer.left.min, -30);
  assert.equal(freezer.left.max, 0);
  assert.deepEqual(freezer.left.ticks, [-30, -20, -10, 0]);
});

test('a temperature too large for a number gives no point, and the line is still drawn', async (t) => {
  const run = await startProgram(t, ['Days=1']);
  await sendReadings(run, readings.slice(0, 3));
  const huge = '9'.repeat(400);
  const reply = await fetch(`${run.base}/?id=T1&leftaxis=${huge}&rightaxis=3900&rssi=-60&interval=5`);
  assert.equal(reply.status, 200);
  await sendReadings(run, readings.slice(3));
  const { drawn } = await openChart(run);

  // Five readings and the huge one: five lines are points of the volts, and
  // the temperature leaves the huge one out.
  assert.equal(drawn.volts, readings.length);
  assert.equal(drawn.temperature, readings.length - 1);
  assert.equal(drawn.lastTemperature, 22.5);
});

// The built-in page reads its points from its own text instead of running
// them as script; each comes out as the script engine reads it, and a list
// with a number it does not read (a leading zero, which the engine may read
// as octal) has the options run as script.
test('the built-in page reads every point as the script engine reads it', async (t) => {
  const cases = [
    {
      what: 'numbers the page reads itself',
      values: ['21.50', '-0', '0', '0.1', '0.3', '-12.25', '3,25', '0.123456789012345', '123456789012345', '1234567890.123456789',
        '0.30000000000000004', '9007199254740993', '17976931348623157', '4.9406564584124654'],
      read: true,
    },
    { what: 'a leading zero', values: ['21.50', '007', '-3.5', '010'], read: false },
  ];
  for (const c of cases) {
    // Lines a minute apart up to a minute ago on the local clock; the first
    // line is never a point.
    const now = Math.floor(Date.now() / 1000) - new Date().getTimezoneOffset() * 60;
    const lines = ['20.0', ...c.values, 'nan'].map(
      (value, k, all) => `${now - 60 * (all.length - k)};${value};${value === 'nan' ? '3.70' : value};-60\r\n`,
    );
    const run = await startProgram(t, ['Days=1000'], lines.join(''));
    const page = await openPage(run);
    const seen = await page.evaluate(() => {
      const chart = window.Highcharts.charts.find(Boolean);
      // The options run as script, the way a page without the reader runs them.
      const asScript = corvalisOptions().series;
      const differences = [];
      asScript.forEach((series, k) => {
        const drawn = chart.series[k].options.data;
        if (drawn.length !== series.data.length) differences.push(`series ${k}: ${drawn.length} points, not ${series.data.length}`);
        series.data.forEach((point, i) => {
          if (!drawn[i] || !Object.is(drawn[i][0], point[0]) || !Object.is(drawn[i][1], point[1]))
            differences.push(`series ${k} point ${i}: ${JSON.stringify(drawn[i])}, not ${JSON.stringify(point)}`);
        });
      });
      return { read: corvalisShown !== null, differences, points: asScript.map((s) => s.data.length) };
    });
    assert.deepEqual(seen.differences, [], c.what);
    assert.equal(seen.read, c.read, c.what);
    assert.deepEqual(seen.points, [c.values.length + 1, c.values.length], c.what);
  }
});
