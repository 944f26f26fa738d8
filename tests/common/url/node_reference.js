// Answers the differential corpus with node's built-in URL, URLSearchParams and
// encodeURIComponent. Usage: node node_reference.js corpus.json  (JSON on stdout).
'use strict';
const fs = require('fs');

const corpus = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const fields = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
  'pathname', 'search', 'hash', 'origin'];

const urls = corpus.urls.map((entry) => {
  try {
    const u = entry.base === undefined ? new URL(entry.input) : new URL(entry.input, entry.base);
    const out = {};
    for (const f of fields) out[f] = u[f];
    return out;
  } catch (e) {
    return { failure: true };
  }
});

// The constructor drops one leading "?", the form parser itself does not.
const formParse = corpus.form_parse.map((text) => [...new URLSearchParams(text.startsWith('?') ? '?' + text : text)]);
const formSerialize = corpus.form_serialize.map((pairs) => new URLSearchParams(pairs).toString());
const component = corpus.component.map((text) => encodeURIComponent(text));

process.stdout.write(JSON.stringify({ urls, form_parse: formParse, form_serialize: formSerialize, component }));
