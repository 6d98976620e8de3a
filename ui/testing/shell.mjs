// Test support: a fake native shell answering commands from a table; a command not in the table
// fails as the native side would. Every call is recorded; `emit` delivers an event to its listener
// and `send` a message to an open channel, by the id a command got as its argument.
export function scriptedShell(table) {
  const calls = [];
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  return {
    calls,
    invoke: async (command, args) => {
      calls.push([command, args]);
      const answer = table[command];
      if (!answer) throw `unexpected ${command}`;
      return answer(args);
    },
    // Raw-body commands answer from the same table, with {body, headers} as their arguments.
    invokeBytes: async (command, body, headers) => {
      calls.push([command, { body, headers }]);
      const answer = table[command];
      if (!answer) throw `unexpected ${command}`;
      return answer({ body, headers });
    },
    listen: async (event, handler) => {
      listeners.set(event, handler);
      return async () => {
        if (listeners.get(event) === handler) listeners.delete(event);
      };
    },
    emit: (event, payload) => listeners.get(event)?.({ event, payload }),
    channel: (handler) => {
      const id = nextChannel++;
      channels.set(id, handler);
      return { id, close: () => channels.delete(id) };
    },
    // False when no channel is open under the id (never opened, or closed).
    send: (id, message) => {
      const handler = channels.get(id);
      if (handler === undefined) return false;
      handler(message);
      return true;
    },
    // The arguments of every call of one command, in order.
    argsOf: (command) => calls.filter((c) => c[0] === command).map((c) => c[1]),
  };
}
