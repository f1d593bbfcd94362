export {
  DEFAULT_VIDEO_FORMAT,
  XMAX_MODE,
  XMAX_PROVIDER,
  createXmaxProcessor,
  effectPrompts,
  parseXmaxConnection,
  type XmaxConnection,
  type XmaxProcessorOptions,
  type XmaxServiceCalls,
} from "./xmaxProcessor";
