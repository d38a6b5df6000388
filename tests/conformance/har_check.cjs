// Validates each HAR file named on the command line against the HAR 1.2 schema of har-validator.
// Exit status 0 when all are valid; otherwise the schema errors are printed and the status is 1.
'use strict';
const fs = require('fs');
const validate = require('har-validator');

(async () => {
  let failed = false;
  for (const file of process.argv.slice(2)) {
    const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
    try {
      await validate.har(doc);
    } catch (err) {
      failed = true;
      console.error(`${file}: ${JSON.stringify(err.errors || err.message, null, 1)}`);
    }
  }
  process.exit(failed ? 1 : 0);
})();
