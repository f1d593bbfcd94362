export {
  bridgedFetch,
  isStreamingUnsupported,
  type BridgedFetchInit,
  type BridgeBody,
  type BridgeRequest,
  type BridgeResponse,
} from "./bridgedFetch";
export {
  ServiceApiError,
  accountRequest,
  bindRealtimeSession,
  createRealtimeSession,
  fetchAccountPlan,
  fetchCreditBalance,
  listRealtimeModels,
  serviceRequest,
  stopRealtimeSession,
  uploadImage,
  type AccountPlan,
  type BindSessionRequest,
  type CreateSessionRequest,
  type CreatedSession,
  type RealtimeModel,
  type ServiceReason,
} from "./serviceApi";
export {
  SERVICE_DATA_FRESH_MS,
  dropAccountData,
  serviceQueryKeys,
  useAccountPlan,
  useCreditBalance,
  useRealtimeModels,
} from "./queries";
