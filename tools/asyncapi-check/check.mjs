// Validates AsyncAPI documents with @asyncapi/parser: its schema and rules
// (references, bindings, operation messages from the operation's channel),
// and two of its own rule functions that its AsyncAPI 3 rules leave out:
// message examples against their payload and headers schemas, and reply
// messages from the reply's channel.
//
//   node check.mjs FILE...
//
// Prints every error and warning as FILE:LINE: SEVERITY at PATH: MESSAGE and
// one summary line for each file that parsed. Exits 1 when any file has an
// error or yields no document, 0 otherwise (warnings alone do not fail).
import { createRequire } from 'node:module';
import { Parser, fromFile, DiagnosticSeverity } from '@asyncapi/parser';

const require = createRequire(import.meta.url);
const { messageExamples } = require('@asyncapi/parser/cjs/ruleset/v2/functions/messageExamples.js');
const { operationMessagesUnambiguity } = require(
  '@asyncapi/parser/cjs/ruleset/v3/functions/operationMessagesUnambiguity.js',
);

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error('usage: node check.mjs FILE...');
  process.exit(2);
}

const labels = new Map([
  [DiagnosticSeverity.Error, 'error'],
  [DiagnosticSeverity.Warning, 'warning'],
]);

// A diagnostic's place: the document path as a JSON pointer.
function where(diagnostic) {
  const path = diagnostic.path ?? [];
  return path.length === 0 ? '/' : '/' + path.map(String).join('/');
}

const parser = new Parser({
  ruleset: {
    rules: {
      'asyncapi3-message-examples': {
        description: 'Message examples must match the message\'s "payload" and "headers" schemas.',
        message: '{{error}}',
        severity: 'error',
        given: [
          '$.components.messages[?(!@null && @.schemaFormat === void 0)]',
          '$.channels.*.messages[?(!@null && @.schemaFormat === void 0)]',
        ],
        then: { function: messageExamples },
      },
      'asyncapi3-operation-reply-messages-from-referred-channel': {
        description: 'Reply "messages" must be messages of the reply\'s channel.',
        message: 'Reply message does not belong to the reply channel.',
        severity: 'error',
        resolved: false,
        given: ['$.operations.*.reply', '$.components.operations.*.reply'],
        then: { function: operationMessagesUnambiguity },
      },
    },
  },
});
let failed = false;

for (const file of files) {
  let document;
  let diagnostics;
  try {
    ({ document, diagnostics } = await fromFile(parser, file).parse());
  } catch (err) {
    console.error(`${file}: error: ${err.message}`);
    failed = true;
    continue;
  }
  let errors = 0;
  for (const d of diagnostics) {
    const label = labels.get(d.severity);
    if (!label) continue;
    if (d.severity === DiagnosticSeverity.Error) errors++;
    const line = d.range?.start ? `:${d.range.start.line + 1}` : '';
    console.error(`${file}${line}: ${label} at ${where(d)}: ${d.message}`);
  }
  if (errors > 0 || !document) {
    if (!document && errors === 0) console.error(`${file}: error: no AsyncAPI document`);
    failed = true;
    continue;
  }
  console.log(
    `${file}: valid AsyncAPI ${document.version()} ` +
      `(${document.channels().length} channels, ${document.operations().length} operations, ` +
      `${document.allMessages().length} messages)`,
  );
}

process.exit(failed ? 1 : 0);
