// Types for tessavinbundle-client.js, the page's side of the TessavinBundle bridge.

export interface ClientOptions {
  /** Path of the child's event stream; the session id is appended. Default "/bundle/events/". */
  eventsPath?: string;
  /** Path from which a message announced as large is fetched; session id and event id are appended. Default "/bundle/message/". */
  messagePath?: string;
  /** Path of the child's token offer. Default "/bundle/token". */
  tokenPath?: string;
  /** Prefix of the sessionStorage keys. Default "tessavinbundle.". */
  storagePrefix?: string;
  /** A session id to use instead of the kept or a new one (up to 128 of A-Z a-z 0-9 - . _ ~). */
  sessionId?: string;
  /** Milliseconds to wait for an answer once the host has handled the call. Default 10000. */
  answerTimeout?: number;
  /** Milliseconds to wait for the host's bridge to appear. Default 5000. */
  hostTimeout?: number;
  /** Seconds before a token's end at which it is renewed. Default 5. */
  tokenMargin?: number;
}

/** The host's own methods, spelled as its answers are (names compare without case); any other name is the host application's. */
export type HostMethod =
  | "internal_settingRead" | "internal_settingWrite"
  | "internal_windowChanged" | "internal_quit" | "internal_windowMessage"
  | "internal_messageDialog"
  | "internal_fileSelect" | "internal_fileSaveDialog" | "internal_fileSave" | "internal_folderSelect"
  | "internal_directoryListing" | "internal_fileRead" | "internal_makeFolder" | "internal_pathInfo"
  | "internal_printToPdf" | "internal_startAtLogin" | "internal_mediaPermissionReset"
  | "internal_secretStore" | "internal_secretRead" | "internal_secretDelete" | "internal_secretStatus";

export interface CallOptions {
  /** For a method of the host application: wait for a message of the same name. */
  answer?: boolean;
  /** Milliseconds to wait for the answer once the host is done; 0 waits without limit. */
  timeout?: number;
  /** The answer's Base64 "data" (a file read's) decoded, as a Uint8Array (rejects when it is not Base64). */
  bytes?: boolean;
}

export interface SystemData {
  name: string;
  version: number;
  vemoVersionNumber: number;
  vemoVersionString: string;
  system: {
    platform: number;
    versionMajor: number;
    versionMinor: number;
    versionPatch: number;
    versionBuild: number;
    versionString: string;
    cpu: number;
    arch: number;
  };
}

export type MessageHandler = (data: any, name: string) => void;

export interface SettingAnswer { name: string; value: string; }
export interface DialogAnswer { id: string; button: number; }
export interface FileReadAnswer {
  result: boolean; actualPath?: string; data?: string; errorNumber?: number; errorMessage?: string;
}
/** A file read's answer to a call with { bytes: true }. */
export interface FileReadBytesAnswer {
  result: boolean; actualPath?: string; data?: Uint8Array; errorNumber?: number; errorMessage?: string;
}

/** The answer of internal_makeFolder (an addition of this host): the folder and its parents made, or why not. */
export interface MakeFolderAnswer {
  result: boolean; path: string; actualPath?: string; errorNumber?: number; errorMessage?: string;
}
/** The answer of internal_pathInfo (an addition of this host): whether a path names an item, and what it is (links followed). */
export interface PathInfoAnswer {
  result: boolean; path: string; actualPath?: string; exists?: boolean;
  type?: "file" | "folder" | "other"; isLink?: boolean; length?: number; modificationDateTime?: string;
  isReadable?: boolean; isWriteable?: boolean; errorNumber?: number; errorMessage?: string;
}

/** A page size of internal_printToPdf: a name such as "A4" or "Letter", or millimetres. */
export type PdfPageSize = string | { width: number; height: number };
/** The parameters of internal_printToPdf (an addition of this host); lengths in millimetres. */
export interface PrintToPdfParameters {
  /** A path text, as for internal_fileSave. */
  path: string;
  /** Default "A4". */
  pageSize?: PdfPageSize;
  /** Default false. */
  landscape?: boolean;
  /** One number for all sides, or each side; 10 where not given. */
  margins?: number | { top?: number; right?: number; bottom?: number; left?: number };
}
/** The answer of internal_printToPdf: as a save's, or why the page could not be printed. */
export interface PrintToPdfAnswer {
  path: string; actualPath?: string; result: boolean; errorNumber?: number; errorMessage?: string;
}
/** The answer of internal_startAtLogin (an addition of this host): whether the application starts at login now. */
export interface StartAtLoginAnswer {
  result: boolean; enabled: boolean; errorNumber?: number; errorMessage?: string;
}
/** The answer of internal_mediaPermissionReset (an addition of this host): the user's answers about the camera, microphone and screen are forgotten. */
export interface MediaPermissionResetAnswer { result: true; }
/** The answer of internal_secretStore (an addition of this host): the value kept in the desktop's keyring, or why not (nothing is written anywhere else). */
export interface SecretStoreAnswer { result: boolean; name: string; errorMessage?: string; }
/** The answer of internal_secretRead: found tells whether the application has a secret of that name. */
export interface SecretReadAnswer { result: boolean; name: string; found?: boolean; value?: string; errorMessage?: string; }
/** The answer of internal_secretDelete: deleted tells whether there was a secret of that name. */
export interface SecretDeleteAnswer { result: boolean; name: string; deleted?: boolean; errorMessage?: string; }
/** The answer of internal_secretStatus: the store that serves (the Secret Service and its keyring), or why none does. */
export interface SecretStatusAnswer {
  result: boolean; store?: string; collection?: string; locked?: boolean; errorMessage?: string;
}
/** The host's "filesDropped" message: the full paths of local files dropped on the page, after the page's own drop. */
export interface FilesDroppedMessage { paths: string[]; }

/**
 * The "open" message of a host application that forwards what it was started with (the demo
 * does): links of the application's own scheme as given and absolute paths of files, in order.
 */
export interface OpenMessage { items: string[]; }

export class Client {
  constructor(options?: ClientOptions);
  /** This page's session id, kept across reloads of the tab. */
  readonly sessionId: string;
  /** Resolves once the host has handled the page's handshake. */
  readonly ready: Promise<true>;
  /** Resolves with the first system data the host sent. */
  readonly systemData: Promise<SystemData>;
  call(method: "internal_settingRead", parameters: { name: string; value: string }, options?: CallOptions): Promise<SettingAnswer>;
  call(method: "internal_messageDialog", parameters: Record<string, unknown>, options?: CallOptions): Promise<DialogAnswer>;
  call(method: "internal_fileRead", parameters: { path: string }, options: CallOptions & { bytes: true }): Promise<FileReadBytesAnswer>;
  call(method: "internal_fileRead", parameters: { path: string }, options?: CallOptions): Promise<FileReadAnswer>;
  call(method: "internal_makeFolder", parameters: { path: string }, options?: CallOptions): Promise<MakeFolderAnswer>;
  call(method: "internal_pathInfo", parameters: { path: string }, options?: CallOptions): Promise<PathInfoAnswer>;
  call(method: "internal_printToPdf", parameters: PrintToPdfParameters, options?: CallOptions): Promise<PrintToPdfAnswer>;
  call(method: "internal_startAtLogin", parameters?: { enabled?: boolean }, options?: CallOptions): Promise<StartAtLoginAnswer>;
  call(method: "internal_mediaPermissionReset", parameters?: Record<string, never>, options?: CallOptions): Promise<MediaPermissionResetAnswer>;
  call(method: "internal_secretStore", parameters: { name: string; value: string }, options?: CallOptions): Promise<SecretStoreAnswer>;
  call(method: "internal_secretRead", parameters: { name: string }, options?: CallOptions): Promise<SecretReadAnswer>;
  call(method: "internal_secretDelete", parameters: { name: string }, options?: CallOptions): Promise<SecretDeleteAnswer>;
  call(method: "internal_secretStatus", parameters?: Record<string, never>, options?: CallOptions): Promise<SecretStatusAnswer>;
  call(method: string, parameters?: Record<string, unknown> | unknown[], options?: CallOptions): Promise<any>;
  /** Calls handler for every message of that name (without regard to case); "*" for all. Returns a remover. */
  on(name: "open", handler: (data: OpenMessage, name: string) => void): () => void;
  on(name: "filesDropped", handler: (data: FilesDroppedMessage, name: string) => void): () => void;
  on(name: string, handler: MessageHandler): () => void;
  /** Calls handler for every system data the host sends. Returns a remover. */
  onSystemData(handler: (data: SystemData) => void): () => void;
  /** The EventSource on the child's stream (for its "open" and "error" events). */
  readonly source: EventSource | null;
  /** An auth token for a request to the host, from the child. */
  token(): Promise<string>;
  /** The host's own TessavinBundle.request, unchanged. */
  request(...args: unknown[]): Promise<string>;
  /** Stops listening to the child's event stream. */
  close(): void;
}

/** The page's shared client, made on first use; options count only for the first call. */
export function connect(options?: ClientOptions): Client;
/** connect().call(...) */
export function call(method: "internal_makeFolder", parameters: { path: string }, options?: CallOptions): Promise<MakeFolderAnswer>;
export function call(method: "internal_pathInfo", parameters: { path: string }, options?: CallOptions): Promise<PathInfoAnswer>;
export function call(method: "internal_printToPdf", parameters: PrintToPdfParameters, options?: CallOptions): Promise<PrintToPdfAnswer>;
export function call(method: "internal_startAtLogin", parameters?: { enabled?: boolean }, options?: CallOptions): Promise<StartAtLoginAnswer>;
export function call(method: "internal_mediaPermissionReset", parameters?: Record<string, never>, options?: CallOptions): Promise<MediaPermissionResetAnswer>;
export function call(method: "internal_secretStore", parameters: { name: string; value: string }, options?: CallOptions): Promise<SecretStoreAnswer>;
export function call(method: "internal_secretRead", parameters: { name: string }, options?: CallOptions): Promise<SecretReadAnswer>;
export function call(method: "internal_secretDelete", parameters: { name: string }, options?: CallOptions): Promise<SecretDeleteAnswer>;
export function call(method: "internal_secretStatus", parameters?: Record<string, never>, options?: CallOptions): Promise<SecretStatusAnswer>;
export function call(method: string, parameters?: Record<string, unknown> | unknown[], options?: CallOptions): Promise<any>;
/** connect().on(...) */
export function on(name: "open", handler: (data: OpenMessage, name: string) => void): () => void;
export function on(name: "filesDropped", handler: (data: FilesDroppedMessage, name: string) => void): () => void;
export function on(name: string, handler: MessageHandler): () => void;

/** Base64 (line breaks, blanks and "=" padding allowed; also the URL-safe alphabet) to bytes. Throws for anything else. */
export function decodeBase64(text: string): Uint8Array;
/** Bytes, or a text as UTF-8, to Base64 without line breaks. */
export function encodeBase64(data: string | ArrayBuffer | ArrayBufferView): string;

/** Progress of a file channel transfer: bytes so far and in all (null for a stream of unknown length). */
export interface TransferProgress {
  loaded: number;
  total: number | null;
}

/** A part of a file: bytes start up to end (exclusive), or the last suffix bytes. */
export type FileRange = { start: number; end?: number } | { suffix: number };

export interface ReadFileOptions {
  range?: FileRange;
  signal?: AbortSignal;
  onProgress?: (progress: TransferProgress) => void;
}

export interface SaveFileOptions {
  signal?: AbortSignal;
  onProgress?: (progress: TransferProgress) => void;
}

export interface SaveFileAnswer {
  path: string;
  actualPath: string;
  result: true;
  length: number;
}

/** A refusal of the file channel: the file services' errorMessage and errorNumber, and the HTTP status (416: range past the end). */
export interface FileChannelError extends Error {
  status?: number;
  errorMessage?: string;
  errorNumber?: number;
}

/** Reads a file through the host's file channel (no Base64, nothing through the child); status 200 or 206 for a range. */
export function readFile(path: string, options?: ReadFileOptions): Promise<Response>;
/** A URL for a media element, good for that one file until revoke() or the window closes. */
export function fileURL(path: string): Promise<{ url: string; actualPath: string; revoke(): Promise<void> }>;
/** Saves bytes through the host's file channel; the target is replaced only once every byte is in. */
export function saveFile(path: string, data: Blob | ArrayBuffer | ArrayBufferView | ReadableStream<Uint8Array>,
                         options?: SaveFileOptions): Promise<SaveFileAnswer>;

declare global {
  interface Window {
    /**
     * What the host puts into its child's own pages: the bridge's door, and the file channel's offer
     * for a valid auth token (the one a request carries in place of its method name); null when the
     * host offers none or the token is not valid.
     */
    TessavinBundle?: {
      request(method: string, ...args: unknown[]): Promise<string>;
      fileChannel(token: string): Promise<{ origin: string; secret: string } | null>;
    };
  }
}
