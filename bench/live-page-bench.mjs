// How long Chromium takes to draw the chart page and the live page of the
// same log. The real program, run as a service with the live page on, builds
// its chart page from a log of LINES readings a minute apart with Days set
// to hold them all; headless Chromium then opens each page three times, and
// the time from the start of the load to the chart drawn with its points
// is printed, with the browser's JavaScript heap after it.
//
//   node bench/live-page-bench.mjs [LINES]      (CORVALIS_PROGRAM=build/corvalis)
//
// With --compare, the live page's All devices view of three transmitters of
// LINES/3 readings each (each on a clock of its own, a few seconds apart)
// is timed beside both pages of one transmitter of LINES (300000 unless
// given), each from a program of its own.
//
//   node bench/live-page-bench.mjs --compare [LINES]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, copyFileSync, writeFileSync, rmSync, chmodSync, mkdirSync, openSync,
  writeSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import net from 'node:net';
import { chromium } from 'playwright-core';

const args = process.argv.slice(2);
const compare = args[0] === '--compare';
if (compare) args.shift();
const lines = Number(args[0] ?? (compare ? 300000 : 1000000));
const program = resolve(process.env.CORVALIS_PROGRAM ?? 'build/corvalis');

function freePort() {
  return new Promise((done, fail) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
    server.on('error', fail);
  });
}

function writeLog(path, count, offset) {
  const fd = openSync(path, 'w');
  const start = 1700000000 + offset;
  let chunk = '';
  for (let i = 0; i < count; ++i) {
    const t = (20 + 5 * Math.sin(i / 500) - offset).toFixed(2);
    const v = (4.1 - (i / count) * 0.8).toFixed(2);
    chunk += `${start + i * 60};${t};${v};-${60 + (i % 20)}\r\n`;
    if (chunk.length > 1 << 20) { writeSync(fd, chunk); chunk = ''; }
  }
  writeSync(fd, chunk);
  closeSync(fd);
}

// A program of its own for a first transmitter and the extra ones named by
// keys, each with a log of count lines.
async function startProgram(count, keys = []) {
  const folder = mkdtempSync(join(tmpdir(), 'corvalis-live-bench-'));
  const port = await freePort();
  copyFileSync(program, join(folder, 'corvalis'));
  chmodSync(join(folder, 'corvalis'), 0o755);
  const days = Math.ceil(count / 1440) + 1;
  const extras = keys.length === 0 ? '' : `Devices=${keys.join(',')}\r\n` +
    keys.map((key, i) => `${key}.ID=X${i}\r\n`).join('');
  writeFileSync(join(folder, 'corvalis.ini'),
    `[ESP8266]\r\nPort=${port}\r\nUseThisIP=1\r\nIP=127.0.0.1\r\nID=T1\r\nDays=${days}\r\n` +
    `[Extras]\r\nLivePage=1\r\n${extras}`);
  mkdirSync(join(folder, 'Data'));
  mkdirSync(join(folder, 'runtime'), { mode: 0o700 });
  writeLog(join(folder, 'Data', 'HCDataFile.txt'), count, 0);
  keys.forEach((key, i) => {
    mkdirSync(join(folder, 'Data', key));
    writeLog(join(folder, 'Data', key, 'HCDataFile.txt'), count, 17 * (i + 1));
  });
  const child = spawn(join(folder, 'corvalis'), ['--service'], {
    cwd: '/', env: { ...process.env, XDG_RUNTIME_DIR: join(folder, 'runtime') }, stdio: 'inherit',
  });
  const base = `http://127.0.0.1:${port}`;
  for (;;) {
    try { if ((await fetch(`${base}/nothing`)).status === 404) break; } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 200));
  }
  return {
    base,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => child.on('exit', r));
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

// Drawn: the page's chart exists with its points; the chart is made in one
// go, so the points it holds then are the ones drawn.
const drawn = {
  'HighChart.htm': () => {
    const c = window.Highcharts && window.Highcharts.charts.find(Boolean);
    const s = c && c.series.find((x) => x.name === 'Temperature');
    return s && s.xData.length > 0 ? s.xData.length : 0;
  },
  'live.htm': () => (window.liveChart ? window.liveChart.series[0].xData.length : 0),
  'live.htm#device=*': () => {
    const c = window.liveReady && window.liveChart;
    if (!c || c.series.length !== 3 || !c.series.every((s) => s.xData.length > 0)) return 0;
    return c.series.reduce((sum, s) => sum + s.xData.length, 0);
  },
};

async function timeDrawing(browser, base, name, what) {
  const times = [];
  let heap = 0;
  let points = 0;
  for (let round = 0; round < 3; ++round) {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const client = await page.context().newCDPSession(page);
    await client.send('Performance.enable');
    const began = Date.now();
    await page.goto(`${base}/${name}`, { timeout: 0 });
    points = await (await page.waitForFunction(drawn[name], null, { timeout: 0, polling: 200 }))
      .jsonValue();
    times.push(Date.now() - began);
    const { metrics } = await client.send('Performance.getMetrics');
    heap = metrics.find((m) => m.name === 'JSHeapUsedSize').value;
    await page.close();
  }
  times.sort((a, b) => a - b);
  console.log(`${name.padEnd(18)} ${what}, ${points} points: drawn in ${(times[1] / 1000).toFixed(2)} s ` +
    `(median of ${times.map((t) => (t / 1000).toFixed(2)).join(', ')}), ` +
    `JS heap ${(heap / 1048576).toFixed(0)} MB`);
}

const chromiumPath = process.env.CHROMIUM ??
  execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser']).toString().trim();
const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ['--disable-gpu', '--no-first-run', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])],
});

try {
  const one = await startProgram(lines);
  try {
    for (const name of ['HighChart.htm', 'live.htm']) {
      await timeDrawing(browser, one.base, name, `1 transmitter of ${lines} lines`);
    }
  } finally {
    await one.stop();
  }
  if (compare) {
    const each = Math.round(lines / 3);
    const three = await startProgram(each, ['freezer', 'greenhouse']);
    try {
      await timeDrawing(browser, three.base, 'live.htm#device=*', `3 transmitters of ${each} lines`);
    } finally {
      await three.stop();
    }
  }
} finally {
  await browser.close();
}
