// Reads the frames written by arrow_frames_writer with apache-arrow and checks schema metadata,
// field metadata, types, nullability and every value against the expectations below.
'use strict';
const fs = require('fs');
const path = require('path');
const { tableFromIPC, RecordBatchReader } = require('apache-arrow');

const dir = process.argv[2];
const meta = '{"type":"timeseries-multi","typeVersion":[0,0]}';
const num = [['tstype', 'number']];
const T = (ns) => ({ ns });  // a timestamp cell, compared in nanoseconds

const cases = {
  all_types: {
    batches: 1, rows: 3,
    metadata: [['meta', '{"type":"timeseries-multi","typeVersion":[0,0],"executedQueryString":"a.b.*"}'],
               ['name', 'all types'], ['refId', 'A']],
    fields: [
      ['int8', 'Int8', false, num, [-128, 0, 127]],
      ['*int8', 'Int8', true, num, [-1, null, 5]],
      ['int16', 'Int16', false, num, [-32768, 1, 32767]],
      ['*int16', 'Int16', true, num, [null, 2, null]],
      ['int32', 'Int32', false, num, [-2147483648, 0, 2147483647]],
      ['*int32', 'Int32', true, num, [7, null, 9]],
      ['int64', 'Int64', false, num, [-9223372036854775808n, 0n, 9223372036854775807n]],
      ['*int64', 'Int64', true, num, [null, -1n, 1n]],
      ['uint8', 'Uint8', false, num, [0, 1, 255]],
      ['*uint8', 'Uint8', true, num, [255, null, 0]],
      ['uint16', 'Uint16', false, num, [0, 1, 65535]],
      ['*uint16', 'Uint16', true, num, [null, null, 65535]],
      ['uint32', 'Uint32', false, num, [0, 1, 4294967295]],
      ['*uint32', 'Uint32', true, num, [4294967295, null, 3]],
      ['uint64', 'Uint64', false, num, [0n, 1n, 18446744073709551615n]],
      ['*uint64', 'Uint64', true, num, [null, 18446744073709551615n, 0n]],
      ['float32', 'Float32', false, num, [1.5, NaN, -Infinity]],
      ['*float32', 'Float32', true, num, [null, Infinity, -0]],
      ['float64', 'Float64', false, [['labels', '{}'], ['tstype', 'number']], [NaN, Infinity, -Infinity]],
      ['*float64', 'Float64', true,
       [['config', '{"displayName":"Temp","unit":"celsius","decimals":2,"min":null,"max":100,' +
                   '"thresholds":{"mode":"absolute","steps":[{"value":null,"color":"green"}]}}'],
        ['labels', '{"B":"x","a":"1","b":"2"}'], ['tstype', 'number']],
       [1e-300, null, -0]],
      ['string', 'Utf8', false, [['tstype', 'string']], ['', 'héllo ✓', '<b>&"\n']],
      ['*string', 'Utf8', true, [['tstype', 'string']], ['', null, 'x']],
      ['bool', 'Bool', false, [['tstype', 'boolean']], [true, false, true]],
      ['*bool', 'Bool', true, [['tstype', 'boolean']], [null, true, false]],
      ['time', 'Timestamp<NANOSECOND>', false, [['tstype', 'time']],
       [T(123n), T(1577836800000000001n), T(-1n)]],
      ['*time', 'Timestamp<NANOSECOND>', true, [['tstype', 'time']], [null, T(1577836800123456789n), null]],
      ['json', 'Binary', false, [['tstype', 'other']], ['{"a":1}', '[]', 'null']],
      ['*json', 'Binary', true, [['tstype', 'other']], [null, '"x"', '']],
      ['enum', 'Uint16', false, [['config', '{"type":{"enum":{"text":["ok","warn"]}}}'], ['tstype', 'enum']],
       [0, 1, 65535]],
      ['*enum', 'Uint16', true, [['tstype', 'enum']], [null, 3, 0]],
    ],
  },
  graphite_series: {
    batches: 1, rows: 2,
    metadata: [['meta', meta], ['name', ''], ['refId', 'A']],
    fields: [
      ['time', 'Timestamp<NANOSECOND>', false, [['tstype', 'time']], [T(1000000000000n), T(1060000000000n)]],
      ['value', 'Float64', true, [['config', '{"displayNameFromDS":"a.b"}'], ['labels', '{}'], ['tstype', 'number']],
       [1.5, null]],
    ],
  },
  zero_rows: {
    batches: 0, rows: 0,
    metadata: [['meta', meta], ['name', ''], ['refId', 'A']],
    fields: [
      ['time', 'Timestamp<NANOSECOND>', false, [['tstype', 'time']], []],
      ['value', 'Float64', true, [['config', '{"displayNameFromDS":"a.b"}'], ['labels', '{}'], ['tstype', 'number']], []],
    ],
  },
  zero_fields: { batches: 0, rows: 0, metadata: [['name', ''], ['refId', '']], fields: [] },
  seventeen_rows: {
    batches: 1, rows: 17,
    metadata: [['name', '17 rows'], ['refId', '']],
    fields: [
      ['v', 'Float64', true, num, Array.from({ length: 17 }, (_, i) => (i % 3 === 0 ? null : i))],
      ['b', 'Bool', false, [['tstype', 'boolean']], Array.from({ length: 17 }, (_, i) => i % 2 === 0)],
      ['', 'Utf8', true, [['tstype', 'string']], Array(17).fill(null)],
    ],
  },
};

const show = (v) => (typeof v === 'bigint' ? `${v}n` : typeof v === 'number' && Object.is(v, -0) ? '-0' : JSON.stringify(v) ?? String(v));
let failures = 0;
const check = (ok, what) => {
  if (!ok) {
    failures++;
    console.error(`FAIL ${what}`);
  }
};
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

for (const [name, want] of Object.entries(cases)) {
  const bytes = fs.readFileSync(path.join(dir, `${name}.arrow`));
  const reader = RecordBatchReader.from(bytes);
  check(reader.isFile(), `${name}: read as an Arrow IPC file`);
  check(reader.open().numRecordBatches === want.batches, `${name}: ${want.batches} record batches`);
  const table = tableFromIPC(bytes);
  check(table.numRows === want.rows, `${name}: ${table.numRows} rows, want ${want.rows}`);
  const md = [...table.schema.metadata];
  check(same(md, want.metadata), `${name}: schema metadata ${JSON.stringify(md)}`);
  check(table.schema.fields.length === want.fields.length, `${name}: ${table.schema.fields.length} fields`);
  want.fields.forEach(([fname, type, nullable, metadata, values], i) => {
    const f = table.schema.fields[i];
    if (!f) return;
    const where = `${name}.${fname || '#' + i}`;
    check(f.name === fname, `${where}: name ${JSON.stringify(f.name)}`);
    check(String(f.type) === type, `${where}: type ${f.type}, want ${type}`);
    check(f.nullable === nullable, `${where}: nullable ${f.nullable}`);
    check(same([...f.metadata], metadata), `${where}: metadata ${JSON.stringify([...f.metadata])}`);
    const col = table.getChildAt(i);
    values.forEach((v, r) => {
      const got = col.get(r);
      if (v === null) {
        check(got === null && !col.isValid(r), `${where}[${r}]: ${show(got)}, want null`);
      } else if (typeof v === 'object' && 'ns' in v) {
        const raw = col.data[0].values[r];  // BigInt64Array of nanoseconds
        check(col.isValid(r) && raw === v.ns, `${where}[${r}]: ${show(raw)} ns, want ${show(v.ns)}`);
      } else if (got instanceof Uint8Array) {
        check(Buffer.from(got).toString() === v, `${where}[${r}]: ${JSON.stringify(Buffer.from(got).toString())}`);
      } else {
        check(Object.is(got, v), `${where}[${r}]: ${show(got)}, want ${show(v)}`);
      }
    });
  });
}
if (failures > 0) {
  console.error(`${failures} check(s) failed`);
  process.exit(1);
}
console.log(`arrow conformance: ${Object.keys(cases).length} files read and checked by apache-arrow`);
