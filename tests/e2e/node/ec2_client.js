// Pages through DescribeInstances with the AWS SDK against an endpoint, with the keys in the environment, and prints
// what it read: the instance IDs, or the error's name and message.
const { EC2Client, paginateDescribeInstances } = require("@aws-sdk/client-ec2");

async function main() {
  const [endpoint, region] = process.argv.slice(2);
  const client = new EC2Client({
    endpoint,
    region,
    credentials: {
      accessKeyId: process.env.E2E_ACCESS_KEY,
      secretAccessKey: process.env.E2E_SECRET_KEY,
      sessionToken: process.env.E2E_SESSION_TOKEN || undefined,
    },
    maxAttempts: 1,
  });
  try {
    const ids = [];
    const pages = paginateDescribeInstances({ client }, { Filters: [{ Name: "tag:Env", Values: ["prod", "a b"] }] });
    for await (const page of pages) {
      for (const r of page.Reservations || []) for (const i of r.Instances || []) ids.push(i.InstanceId);
    }
    console.log(JSON.stringify({ ids }));
  } catch (e) {
    console.log(JSON.stringify({ error: e.name, message: e.message }));
  }
}

main();
