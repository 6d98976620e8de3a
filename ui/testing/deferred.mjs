// Test support: a promise with its settle functions, for a reply that arrives when the test says.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

// A call answered when the test says: each call adds its `deferred` to `replies` and waits on it.
export function answeredLater(replies) {
  return () => {
    const reply = deferred();
    replies.push(reply);
    return reply.promise;
  };
}
