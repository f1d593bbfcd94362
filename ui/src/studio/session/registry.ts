// Which processor serves a model: the provider's entry, when its mode is the model's mode.
import { XMAX_MODE, XMAX_PROVIDER, createXmaxProcessor, type XmaxProcessorOptions } from "../processor/xmaxProcessor";
import type { RealtimeModel } from "../service/serviceApi";
import type { RealtimeProcessor } from "./types";

export interface ProcessorEntry {
  mode: string;
  processor: RealtimeProcessor;
}

export type ProcessorRegistry = ReadonlyMap<string, ProcessorEntry>;

/** The one registered provider: "xmax" in mode "client-token". */
export function createProcessorRegistry(xmax: XmaxProcessorOptions): ProcessorRegistry {
  return new Map([[XMAX_PROVIDER, { mode: XMAX_MODE, processor: createXmaxProcessor(xmax) }]]);
}

export function processorForModel(
  model: Pick<RealtimeModel, "provider" | "mode">,
  registry: ProcessorRegistry,
): RealtimeProcessor | null {
  const entry = registry.get(model.provider);
  return entry && entry.mode === model.mode ? entry.processor : null;
}

/** The screen's model: the first one of the list that a registered processor serves. */
export function firstUsableModel<T extends Pick<RealtimeModel, "provider" | "mode">>(
  models: readonly T[] | undefined,
  registry: ProcessorRegistry,
): T | null {
  return models?.find((model) => processorForModel(model, registry) !== null) ?? null;
}
