// Recognition of one image through the model server the settings name: which host, model, prompt
// and request shape the settings give for an engine, and the one road of an image's bytes there
// (staged as raw bytes, then the streamed recognition that names them). Every caller ends the
// request with `finishOcrRequest` itself, whatever the outcome.
import type { ClientCommands } from '../client/client';
import { CommandError } from '../client/errors';
import { MODEL_SETTING_KEYS, numCtxOf, type ModelEngine } from '../client/modelOcr';
import type { AppSettings } from '../client/types';

// The native side's own refusal of a release without a model; a recognition without one is
// refused before anything is sent, with the same text.
export const NO_MODEL_SELECTED = 'No model selected';

// The profile setting's value that leaves the request shape to the server's general one.
const AUTO_PROFILE = 'auto';

export interface ModelOcrConfig {
  engine: ModelEngine;
  host: string;
  model: string;
  prompt: string;
  // Ollama's context size; absent for the server's own.
  numCtx?: number;
  ocrProfile?: string;
}

const textSetting = (settings: AppSettings | null, key: string): string => {
  const value = settings?.[key];
  return typeof value === 'string' ? value : '';
};

// The profile sent with a recognition: the setting's text, except "auto" (and nothing set).
export function ocrProfileOf(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' && value !== AUTO_PROFILE ? value : undefined;
}

export function modelOcrConfig(settings: AppSettings | null, engine: ModelEngine): ModelOcrConfig {
  const keys = MODEL_SETTING_KEYS[engine];
  const numCtx = engine === 'ollama' ? numCtxOf(settings?.ollama_num_ctx) : undefined;
  const ocrProfile = ocrProfileOf(settings?.ocr_prompt_profile);
  return {
    engine,
    host: textSetting(settings, keys.host),
    model: textSetting(settings, keys.model),
    prompt: textSetting(settings, 'custom_prompt'),
    ...(numCtx !== undefined ? { numCtx } : {}),
    ...(ocrProfile !== undefined ? { ocrProfile } : {}),
  };
}

export type ModelRecognitionClient = Pick<ClientCommands, 'stageOcrImage' | 'streamOcr'>;

// Stages the image and streams its recognition; `onChunk` gets the text as it arrives. Resolves
// with the whole text; rejects with the command's failure ("cancelled" after `cancelOcr`).
export async function recogniseWithModel(
  client: ModelRecognitionClient,
  bytes: Uint8Array,
  requestId: string,
  config: ModelOcrConfig,
  onChunk: (text: string) => void = () => {},
  captureId?: string,
): Promise<string> {
  if (config.model.trim() === '') throw new CommandError('stream_ocr', NO_MODEL_SELECTED);
  const imageId = await client.stageOcrImage(bytes, requestId);
  return client.streamOcr({
    requestId,
    ...(captureId !== undefined ? { captureId } : {}),
    engine: config.engine,
    host: config.host,
    model: config.model,
    prompt: config.prompt,
    images: [],
    imageIds: [imageId],
    ...(config.numCtx !== undefined ? { numCtx: config.numCtx } : {}),
    ...(config.ocrProfile !== undefined ? { ocrProfile: config.ocrProfile } : {}),
  }, onChunk);
}
