// What the rest of the page uses of the chat.

export { useChatSession, createChatSession, RECONNECT_DELAYS_MS, STALL_AFTER_MS } from './chatSession';
export type {
  ApprovalChoice,
  ChatSession,
  ChatSessionOptions,
  ClarifyResult,
  FrameScheduler,
  GatewayAuth,
  SkillEntry,
  ToolPhase,
  ToolProgress,
} from './chatSession';
export { useAgentRequests, useClarifySubmission, type AgentRequests } from './agentRequests';
export { HISTORY_CAP, HISTORY_PAGE_SIZE, type ChatMessage, type EmbedEnvelope, type SkillInvocation } from './history';
export type { ApprovalRequest, ClarifyQuestion, ClarifyRequest, SecretRequest, SudoRequest } from './requests';
export { buildWsUrl, GatewayRpcClient, type ConnectionState, type RpcClientOptions } from './rpcClient';
export { default as ChatView } from './components/ChatView.vue';
