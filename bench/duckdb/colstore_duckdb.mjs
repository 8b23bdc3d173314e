// The DuckDB side of bench/colstore.tcl: one process per thread setting,
// driven line by line over stdin/stdout by the Tcl driver.
//   node colstore_duckdb.mjs THREADS DIR      (THREADS 0: DuckDB's default)
// Requests and replies are Tcl lists:
//   load N         -> ok
//   run CASE       -> {microseconds peak-MB}   (only the operation timed)
//   check CASE     -> the case's checksum list
// The data is the same function of the row number as in colstore.tcl.
import { DuckDBInstance } from '@duckdb/node-api';
import fs from 'node:fs';
import readline from 'node:readline';

const threads = Number(process.argv[2] || 0);
const dir = process.argv[3] || '/tmp';
const options = threads > 0 ? { threads: String(threads) } : {};
const instance = await DuckDBInstance.create(':memory:', options);
const conn = await instance.connect();
const savePath = `${dir}/duck${threads}_save.duckdb`;
const openPath = `${dir}/duck${threads}_open.duckdb`;

function status(key) {
  const m = fs.readFileSync('/proc/self/status', 'utf8').match(new RegExp(`${key}:\\s+(\\d+)`));
  return m ? Number(m[1]) : 0;
}
function resetPeak() {
  try { fs.writeFileSync('/proc/self/clear_refs', '5'); return true; } catch { return false; }
}
function rm(path) {
  for (const p of [path, `${path}.wal`]) fs.rmSync(p, { force: true });
}
async function rows(sql) { return (await conn.runAndReadAll(sql)).getRows(); }
const num = (v) => String(v);

// h(i, seed) of colstore.tcl: a quadratic mix of the row number.
const h = (i, seed) =>
  `((((${i}) * 48271 + ${seed} * 12345 + 1) % 2147483647) * ((((${i}) * 48271 + ${seed} * 12345 + 1) % 2147483647)) + ${seed}) % 2147483647`;

async function load(n) {
  await conn.run(`CREATE OR REPLACE TABLE t AS SELECT i::INTEGER AS rid,
      (${h('i', 1)} % 100000)::INTEGER AS k,
      ((${h('i', 2)} % ${10 * n}) % 1000)::INTEGER AS a,
      printf('k%x', ${h('i', 2)} % ${10 * n}) AS s,
      ((${h('i', 3)} % ${n / 10}) % 1000)::INTEGER AS c,
      ((${h('i', 3)} % ${n / 10}) // 1000)::INTEGER AS d
    FROM range(${n}) r(i) ORDER BY i`);
  await conn.run(`CREATE OR REPLACE TABLE u AS SELECT i::INTEGER AS rid,
      ((${h('i', 4)} % ${10 * n}) % 1000)::INTEGER AS a, printf('k%x', ${h('i', 4)} % ${10 * n}) AS s
    FROM range(${n}) r(i) ORDER BY i`);
  await conn.run(`CREATE OR REPLACE TABLE b AS SELECT (2 * i)::INTEGER AS k, (${h('i', 6)} % 1000)::INTEGER AS w
    FROM range(100000) r(i) ORDER BY i`);
  rm(openPath);
  await conn.run(`ATTACH '${openPath}' AS f`);
  await conn.run(`CREATE TABLE f.t AS SELECT k, a, s FROM t ORDER BY rid`);
  await conn.run(`DETACH f`);
}

// Each case: the timed operation, then its checksum (not timed).
const cases = {
  sort: {
    run: () => conn.run(`CREATE OR REPLACE TEMP TABLE r AS SELECT rid FROM t ORDER BY a, s, rid`),
    check: async () => (await rows(`SELECT count(*), sum((rowid % 1009) * rid) FROM r`))[0],
  },
  distinct: {
    run: () => conn.run(`CREATE OR REPLACE TEMP TABLE r AS SELECT DISTINCT c, d FROM t`),
    check: async () => (await rows(`SELECT count(*), sum(c + 1000 * d) FROM r`))[0],
  },
  intersect: {
    run: () => conn.run(`CREATE OR REPLACE TEMP TABLE r AS SELECT t.rid FROM t SEMI JOIN u ON t.a = u.a AND t.s = u.s`),
    check: async () => (await rows(`SELECT count(*), sum(rid), sum(rid::BIGINT * rid % 1000003) FROM r`))[0],
  },
  except: {
    run: () => conn.run(`CREATE OR REPLACE TEMP TABLE r AS SELECT t.rid FROM t ANTI JOIN u ON t.a = u.a AND t.s = u.s`),
    check: async () => (await rows(`SELECT count(*), sum(rid), sum(rid::BIGINT * rid % 1000003) FROM r`))[0],
  },
  group: {
    run: () => conn.run(`CREATE OR REPLACE TEMP TABLE r AS SELECT k, count(*) AS n FROM t GROUP BY k`),
    check: async () => (await rows(`SELECT count(*), sum(k * n * n) FROM r`))[0],
  },
  join: {
    run: async () => { cases.join.result = (await rows(`SELECT count(*), sum(w) FROM t JOIN b USING (k)`))[0]; },
    check: async () => cases.join.result,
  },
  filter: {
    run: async () => { cases.filter.result = await rows(`SELECT rid FROM t WHERE k = 4242`); },
    check: async () => {
      const r = cases.filter.result;
      return [r.length, r.reduce((s, x) => s + Number(x[0]), 0)];
    },
  },
  open: {
    run: async () => {
      const db = await DuckDBInstance.create(openPath, options);
      const c = await db.connect();
      cases.open.result = (await c.runAndReadAll(`SELECT s FROM t LIMIT 1`)).getRows()[0];
      c.closeSync();
      db.closeSync();
    },
    check: async () => cases.open.result,
  },
  save: {
    before: () => rm(savePath),
    run: async () => {
      await conn.run(`ATTACH '${savePath}' AS f`);
      await conn.run(`CREATE TABLE f.t AS SELECT k, a, s FROM t ORDER BY rid`);
      await conn.run(`DETACH f`);
    },
    check: async () => (await rows(`SELECT count(*) FROM t`))[0],
  },
};

const input = readline.createInterface({ input: process.stdin });
for await (const line of input) {
  const [cmd, arg] = line.trim().split(/\s+/);
  let reply;
  try {
    if (cmd === 'load') {
      await load(Number(arg));
      reply = 'ok';
    } else if (cmd === 'run') {
      const c = cases[arg];
      if (!c) { reply = 'none'; } else {
        if (c.before) c.before();
        const canPeak = resetPeak();
        const before = status('VmRSS');
        const t0 = process.hrtime.bigint();
        await c.run();
        const us = Number(process.hrtime.bigint() - t0) / 1000;
        const peak = canPeak ? Math.max(0, status('VmHWM') - before) / 1024 : -1;
        reply = `${us.toFixed(1)} ${peak.toFixed(1)}`;
      }
    } else if (cmd === 'check') {
      reply = (await cases[arg].check()).map(num).join(' ');
    } else if (cmd === 'quit') {
      break;
    }
  } catch (e) {
    reply = `error {${String(e.message || e).replace(/[{}\n]/g, ' ')}}`;
  }
  process.stdout.write(`${reply}\n`);
}
rm(savePath);
rm(openPath);
conn.closeSync();
instance.closeSync();
