// Test support: a fake native shell answering commands from a table; a command not in the table
// fails as the native side would. Every call is recorded; `emit` delivers an event to its listener.
export function scriptedShell(table) {
  const calls = [];
  const listeners = new Map();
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
    // The arguments of every call of one command, in order.
    argsOf: (command) => calls.filter((c) => c[0] === command).map((c) => c[1]),
  };
}
