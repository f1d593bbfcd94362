export { ProcessingSessionController, type ProcessingSnapshot } from "./processingSession";
export {
  createProcessorRegistry,
  firstUsableModel,
  processorForModel,
  type ProcessorEntry,
  type ProcessorRegistry,
} from "./registry";
export { useProcessingSession, type ProcessingSession } from "./useProcessingSession";
export * from "./types";
