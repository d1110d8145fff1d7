// The event-stream parser that reads /api/v1/stream through fetch() when a token is set: the
// messages it delivers however the bytes are cut into chunks.
//
//   node --test web/tests/stream.test.mjs

import assert from 'node:assert/strict';
import { it } from 'node:test';
import { EventParser } from '../src/stream.js';

function parse(chunks) {
  const out = [];
  const parser = new EventParser((type, data, id) => out.push([type, data, id]));
  for (const chunk of chunks) parser.push(chunk);
  return out;
}

// Every way of cutting the text in two, and byte by byte.
function cuts(text) {
  const ways = [[text], [...text]];
  for (let i = 1; i < text.length; i++) ways.push([text.slice(0, i), text.slice(i)]);
  return ways;
}

it('delivers each message whole, wherever the chunks end', () => {
  const cases = [
    {
      name: 'two messages with ids',
      text: 'event: sample\nid: 1\ndata: {"a":1}\n\nevent: node\nid: 2\ndata: {"b":2}\n\n',
      want: [['sample', '{"a":1}', '1'], ['node', '{"b":2}', '2']],
    },
    {
      name: 'CRLF and CR line ends',
      text: 'event: upload\r\ndata: {"c":3}\r\n\r\nevent: event\rdata: x\r\rid: 7\n',
      want: [['upload', '{"c":3}', ''], ['event', 'x', '']],
    },
    {
      name: 'comments (keep-alive) deliver nothing',
      text: ': keep-alive\n\n: hello\n\nevent: sample\ndata: 1\n\n',
      want: [['sample', '1', '']],
    },
    {
      name: 'several data lines joined by newlines; no space after the colon',
      text: 'event:node\ndata:one\ndata: two\n\n',
      want: [['node', 'one\ntwo', '']],
    },
    {
      name: 'a message without data delivers nothing; without a type it is a "message"',
      text: 'event: node\nid: 5\n\ndata: plain\n\n',
      want: [['message', 'plain', '']],
    },
    {
      name: 'an unfinished message waits',
      text: 'event: sample\ndata: 1\n',
      want: [],
    },
  ];
  for (const c of cases) {
    for (const chunks of cuts(c.text)) {
      assert.deepEqual(parse(chunks), c.want, `${c.name}: ${JSON.stringify(chunks)}`);
    }
  }
});
