// Test support: a model server's recognition behind the commands. Staging answers the image id
// "<request id>:<number>"; every stream waits in `streams` (its arguments and its settle functions)
// until the test answers it, and `cancel_ocr` ends the stream it names with "cancelled".
import { deferred } from './deferred.mjs';

export function streamingModelServer({ imageNumber = 1 } = {}) {
  const streams = [];
  return {
    streams,
    commands: {
      stage_ocr_image: ({ headers }) => `${headers['x-ocr-request-id']}:${imageNumber}`,
      stream_ocr: (args) => {
        const run = { args, ...deferred() };
        streams.push(run);
        return run.promise;
      },
      cancel_ocr: ({ requestId }) => {
        streams.find((r) => r.args.requestId === requestId)?.reject('cancelled');
        return null;
      },
    },
  };
}
