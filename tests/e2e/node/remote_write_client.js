// Pushes two series with prometheus-remote-write: node remote_write_client.js <write url> <timestamp ms>.
// Prints the answer and the exact body the library sent (base64), captured on its way to fetch.
'use strict';
const { pushTimeseries } = require('prometheus-remote-write');

async function main() {
  const [url, ts] = process.argv.slice(2);
  const timestamp = Number(ts);
  let sent = null;
  const capture = (target, init) => {
    sent = Buffer.from(init.body);
    return fetch(target, init);
  };
  const series = [
    { labels: { __name__: 'rw_peer_queue_depth', job: 'peer', shard: '1' },
      samples: [{ value: 17, timestamp: timestamp - 1000 }, { value: 18.5, timestamp }] },
    { labels: { __name__: 'rw_peer_up', job: 'peer' }, samples: [{ value: 1, timestamp }] },
  ];
  const result = await pushTimeseries(series, { url, fetch: capture, timeout: 5000 });
  console.log(JSON.stringify({ result, body: sent ? sent.toString('base64') : null }));
}

main().catch((err) => { console.error(err); process.exit(1); });
