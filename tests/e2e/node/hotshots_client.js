// Sends one round of every hot-shots metric kind to a StatsD or DogStatsD listener, then closes the client.
//
//   node hotshots_client.js <port> <udp|tcp> <statsd|dogstatsd> <prefix>
//
// Counters and timings go with a sample rate; hot-shots draws Math.random() to decide whether a sampled call is
// sent at all, so the draw is pinned to 0 here and every call goes out with its "|@rate".
// Prints "sent <n>" once the client has closed without error; exits 1 on an error.
'use strict';

const StatsD = require('hot-shots');

const [port, protocol, dialect, prefix] = process.argv.slice(2);
if (!port || !['udp', 'tcp'].includes(protocol) || !['statsd', 'dogstatsd'].includes(dialect) || !prefix) {
  console.error('usage: node hotshots_client.js <port> <udp|tcp> <statsd|dogstatsd> <prefix>');
  process.exit(2);
}

Math.random = () => 0;

let failed = false;
const fail = (err) => {
  if (err && !failed) {
    failed = true;
    console.error(`hot-shots error: ${err.stack || err}`);
  }
};

const client = new StatsD({
  host: '127.0.0.1',
  port: Number(port),
  protocol,
  errorHandler: fail,
});

const dog = dialect === 'dogstatsd';
// Tags only where the dialect has them; the plain StatsD lines carry none.
const tags = dog ? { env: 'e2e', proto: protocol } : undefined;
const p = (name) => `${prefix}.${name}`;

let pending = 0;
let sent = 0;
const done = (err) => {
  fail(err);
  sent += 1;
  pending -= 1;
  if (pending === 0) {
    client.close((closeErr) => {
      fail(closeErr);
      if (failed) process.exit(1);
      console.log(`sent ${sent}`);
    });
  }
};
const send = (fn) => {
  pending += 1;
  fn(done);
};

// Everything is queued before the first callback can run, so close() waits for all of it.
send((cb) => client.increment(p('hits'), 3, 0.5, tags, cb)); // counts 6
send((cb) => client.increment(p('hits'), 1, tags, cb)); // counts 1: the counter sums to 7
send((cb) => client.decrement(p('drops'), 2, tags, cb)); // -2
send((cb) => client.gauge(p('temp'), 12, tags, cb));
send((cb) => client.gauge(p('temp'), 21.5, tags, cb)); // the last gauge value wins
send((cb) => client.timing(p('latency'), 320, 0.1, tags, cb)); // a timer keeps 320 whatever its rate
send((cb) => client.histogram(p('size'), 7, tags, cb));
send((cb) => client.distribution(p('dist'), 9, tags, cb));
// The kinds the collector counts and skips.
send((cb) => client.set(p('users'), 'alice', tags, cb));
if (dog) {
  send((cb) => client.event(`${prefix} deploy`, 'a new build is out', { alert_type: 'info' }, tags, cb));
  send((cb) => client.check(`${prefix}.service`, client.CHECKS.OK, { message: 'fine' }, tags, cb));
}
