// Decodes gzipped pprof files with an independent reader (the npm package pprof-format) and
// checks the references the pprof tools rely on. Prints one line per file:
//   <types>;<period type> samples=<n> period=<p> function=<yes|no> labels=<k=v,...>
// where function tells whether a sample's stack names the function given after the file, and
// labels are the string labels of the first such sample. Exits 1 on the first broken file.
'use strict';
const fs = require('fs');
const zlib = require('zlib');
const { Profile } = require('pprof-format');

function fail(file, why) {
  console.log(`${file}: ${why}`);
  process.exit(1);
}

const args = process.argv.slice(2);
for (let i = 0; i + 1 < args.length; i += 2) {
  const file = args[i];
  const wanted = args[i + 1];
  const p = Profile.decode(zlib.gunzipSync(fs.readFileSync(file)));
  const str = (idx) => {
    const n = Number(idx);
    if (n < 0 || n >= p.stringTable.strings.length) fail(file, `string index ${n} out of range`);
    return p.stringTable.strings[n];
  };
  if (p.stringTable.strings[0] !== '') fail(file, 'string_table[0] is not empty');
  const functions = new Map(p.function.map((f) => [Number(f.id), str(f.name)]));
  const locations = new Map(p.location.map((l) => [Number(l.id), l]));
  const mappings = new Set(p.mapping.map((m) => Number(m.id)));
  for (const l of p.location) {
    if (Number(l.mappingId) !== 0 && !mappings.has(Number(l.mappingId))) fail(file, 'unknown mapping');
    for (const line of l.line) {
      if (!functions.has(Number(line.functionId))) fail(file, 'unknown function');
    }
  }
  let found = null;
  for (const s of p.sample) {
    if (s.value.length !== p.sampleType.length) fail(file, 'sample value count differs from types');
    const names = s.locationId.map((id) => {
      const l = locations.get(Number(id));
      if (!l) fail(file, `unknown location ${id}`);
      return l.line.length ? functions.get(Number(l.line[0].functionId)) : '?';
    });
    if (!found && names.some((n) => n.includes(wanted))) found = s;
  }
  const types = p.sampleType.map((t) => `${str(t.type)}/${str(t.unit)}`).join(',');
  const period = `${str(p.periodType.type)}/${str(p.periodType.unit)}`;
  const labels = found
    ? found.label.filter((l) => Number(l.str) !== 0).map((l) => `${str(l.key)}=${str(l.str)}`).sort().join(',')
    : '';
  console.log(`${types};${period} samples=${p.sample.length} period=${p.period} ` +
              `function=${found ? 'yes' : 'no'} labels=${labels}`);
}
