// The commands of recognition through a model server (Ollama or a llama.cpp server) and of the
// server's control: the check that lists its models, the selected model's state, its load and
// release, the staging of image bytes and the streamed recognition with its text channel; and a
// server on this computer started, watched and stopped from here.
import { channel as shellChannel } from '../shell/core.js';
import type { BytesCall } from './bytes';
import { channelObjectOf, type CommandChannel, type Transport } from './transport';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export type ModelEngine = 'ollama' | 'llama_cpp';
export const isModelEngine = (value: unknown): value is ModelEngine => value === 'ollama' || value === 'llama_cpp';

// The settings keys of each engine's server and model.
export const MODEL_SETTING_KEYS: Readonly<Record<ModelEngine, { host: string; model: string }>> = Object.freeze({
  ollama: { host: 'ollama_host', model: 'selected_model' },
  llama_cpp: { host: 'llama_cpp_host', model: 'llama_cpp_model' },
});

// Ollama's context size as the settings keep it: a positive whole number, else none.
export function numCtxOf(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isInteger(value) && value > 0 ? value : undefined;
}

// One model a server offers, as the check lists it.
export interface ModelServerEntry {
  name: string;
  family: string | null;
  // Only a llama.cpp server serving exactly one model names its file.
  model_path: string | null;
}

export type ModelStateWord = 'loaded' | 'loading' | 'unloaded';

export interface OcrModelState {
  state: ModelStateWord;
  // The server loads and releases models on request.
  can_manage: boolean;
}

// What one streamed recognition sends besides its images and its channel.
export interface StreamOcrRequest {
  requestId: string;
  captureId?: string;
  engine: ModelEngine;
  host: string;
  model: string;
  prompt: string;
  // Inline images (base64); staged ones go by `imageIds`.
  images?: string[];
  imageIds?: string[];
  // Ollama's context length; absent or 0 leaves it to the server.
  numCtx?: number;
  ocrProfile?: string;
}

// How a started server ended right after its start, and where its output went.
export interface ServiceStartFailure {
  detail: string;
  log_path: string;
}

// Whether the host names a plain-HTTP server on this computer (localhost, 127.x.x.x or ::1): only
// such a server can be started and stopped from here. The native side checks again and refuses
// any other; this only decides whether the controls show.
export function isLoopbackServiceHost(host: string): boolean {
  let url: URL;
  try {
    url = new URL(host.trim());
  } catch {
    return false;
  }
  if (url.protocol !== 'http:') return false;
  const name = url.hostname.startsWith('[') && url.hostname.endsWith(']') ? url.hostname.slice(1, -1) : url.hostname;
  if (name.toLowerCase() === 'localhost' || name === '::1') return true;
  const octets = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(name);
  return octets !== null && octets.slice(1).every((o) => Number(o) <= 255) && octets[1] === '127';
}

// The folder that holds a file, by its absolute path.
export function folderOf(path: string): string {
  const cut = path.replace(/\/+$/, '').lastIndexOf('/');
  return cut <= 0 ? '/' : path.slice(0, cut);
}

// The text of a "chunk" event as the channel delivers it (the object, or its JSON text); null for
// anything else.
export function chunkTextOf(message: unknown): string | null {
  const value = channelObjectOf(message);
  return value !== null && value.kind === 'chunk' && typeof value.text === 'string' ? value.text : null;
}

export function modelOcrCommands(call: Call, sendBytes: BytesCall, transport: Pick<Transport, 'channel'> = {}) {
  const openChannel = (handler: (message: unknown) => void): CommandChannel =>
    transport.channel !== undefined ? transport.channel(handler) : (shellChannel(handler) as CommandChannel);
  return {
    checkModelServer: (engine: string, host: string) => call<ModelServerEntry[]>('check_model_server', { engine, host }),
    getOcrModelState: (engine: string, host: string, model: string) =>
      call<OcrModelState>('get_ocr_model_state', { engine, host, model }),
    // Answers once the server reports the model loaded; `numCtx` (Ollama) is left out when 0.
    loadOcrModel: (engine: string, host: string, model: string, numCtx?: number) =>
      call<null>('load_ocr_model', numCtx !== undefined && numCtx > 0 ? { engine, host, model, numCtx } : { engine, host, model }),
    // Answers once the server no longer holds the model.
    releaseOcrModel: (engine: string, host: string, model: string) => call<null>('release_ocr_model', { engine, host, model }),
    // Hands one image's bytes over for the recognition `requestId`; answers the image id.
    stageOcrImage: (bytes: Uint8Array, requestId: string) =>
      sendBytes<string>('stage_ocr_image', bytes, { 'x-ocr-request-id': requestId }),
    // Starts the engine's server for the host; answers its process id at once, before it listens.
    startModelService: (engine: ModelEngine, host: string) =>
      call<number>(engine === 'ollama' ? 'start_ollama_service' : 'start_llama_cpp_service', { host }),
    // Null while the server last started for the host runs (or none was started).
    getModelServiceStartFailure: (engine: ModelEngine, host: string) =>
      call<ServiceStartFailure | null>('get_model_service_start_failure', { engine, host }),
    // Stops whatever server of the engine listens at the host; null also when none listened.
    stopModelService: (engine: ModelEngine, host: string) => call<null>('stop_model_service', { engine, host }),
    // The llama.cpp server program and model preset its start uses, checked and saved together.
    configureLlamaService: (executable: string, preset: string) => call<null>('configure_llama_service', { executable, preset }),
    // The open dialog for one file; null when the person cancelled.
    chooseServiceFile: async (title: string, filter?: { name: string; extensions: string[] }) => {
      const answer = await call<unknown>('plugin:dialog|open', {
        options: { title, multiple: false, ...(filter !== undefined ? { filters: [filter] } : {}) },
      });
      return typeof answer === 'string' && answer !== '' ? answer : null;
    },
    // Runs one recognition; `onChunk` gets each piece of text as the model produces it, and the
    // answer is the whole text. `cancelOcr(requestId)` makes it fail with "cancelled".
    streamOcr: async (request: StreamOcrRequest, onChunk: (text: string) => void): Promise<string> => {
      const events = openChannel((message) => {
        const text = chunkTextOf(message);
        if (text !== null) onChunk(text);
      });
      const args: Record<string, unknown> = {
        requestId: request.requestId,
        ...(request.captureId !== undefined ? { captureId: request.captureId } : {}),
        engine: request.engine,
        host: request.host,
        model: request.model,
        prompt: request.prompt,
        images: request.images ?? [],
        ...(request.imageIds !== undefined && request.imageIds.length > 0 ? { imageIds: request.imageIds } : {}),
        ...(request.numCtx !== undefined && request.numCtx > 0 ? { numCtx: request.numCtx } : {}),
        ...(request.ocrProfile !== undefined ? { ocrProfile: request.ocrProfile } : {}),
        onEvent: events.id,
      };
      try {
        return await call<string>('stream_ocr', args);
      } finally {
        events.close();
      }
    },
  };
}

export type ModelOcrCommands = ReturnType<typeof modelOcrCommands>;
