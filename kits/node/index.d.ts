// Types of tessavinbundle-kit: a TessavinBundle child application on Node's standard library.
// docs/node-kit.md describes every name.

import type { IncomingMessage, ServerResponse } from "node:http";

/** Seconds per one-time code. */
export const TIME_STEP: 30;
/** Digits of a one-time code. */
export const DIGITS: 6;
/** The environment variable naming the descriptor the host hands a launch secret through. */
export const LAUNCH_SECRET_VARIABLE: "TESSAVINBUNDLE_LAUNCH_SECRET_FD";

/** The one-time code (RFC 6238, HMAC-SHA1, 30 s, six digits) of the secret's UTF-8 bytes; `at` in seconds since 1970. */
export function totpCode(secret: string | Uint8Array, at?: number): number;
/** 42817 -> "3432383137". */
export function encodeToken(code: number): string;
/** The decimal digits a token stands for, leading zeros removed; null for anything else. */
export function decodeToken(token: unknown): string | null;
/** The host's rule: the code of the current step, one before or one after. */
export function verifyToken(secret: string | Uint8Array, token: unknown, at?: number): boolean;

export interface TokenOffer {
  /** The auth token, hex-encoded decimal digits. */
  token: string;
  /** Seconds the host still takes it. */
  validFor: number;
}
export function currentToken(secret: string | Uint8Array, at?: number): TokenOffer;

/** True for up to 128 of A-Z a-z 0-9 - . _ ~ (the empty id included). */
export function validSessionId(sessionId: unknown): boolean;

export interface SessionHubLimits {
  /** Events kept per session (1000). */
  backlogEvents?: number;
  /** Bytes kept per session (256 MiB). */
  backlogBytes?: number;
  /** Sessions kept (256). */
  sessions?: number;
  /** Events kept by all sessions together (20000). */
  totalEvents?: number;
  /** Bytes kept by all sessions together (512 MiB). */
  totalBytes?: number;
}

export interface HubEvent {
  number: number;
  kind: "message" | "systemData" | string;
  /** The event's data: compact JSON on one line, UTF-8. */
  line: Buffer;
}

/** The bounded backlogs behind the pages' event streams. */
export class SessionHub {
  static readonly MESSAGE: "message";
  static readonly SYSTEM_DATA: "systemData";
  constructor(limits?: SessionHubLimits);
  readonly limits: Required<SessionHubLimits>;
  /** This run's id, the first part of every event id. */
  readonly run: string;
  eventId(number: number): string;
  resumeAfter(eventId: string | null | undefined): number;
  publishMessage(sessionId: string, message: { name: string; data: unknown } | string): void;
  publishSystemData(sessionId: string, data: object | string): void;
  publishLine(sessionId: string, kind: string, line: Buffer): void;
  /** The latest system data of the session (UTF-8 JSON), or null. */
  systemData(sessionId: string): Buffer | null;
  held(): { events: number; bytes: number };
  eventsAfter(sessionId: string, after: number): HubEvent[];
  /** Calls listener whenever events arrive for the session; the returned function ends that. */
  subscribe(sessionId: string, listener: () => void): () => void;
  readonly shutDown: boolean;
  shutdown(): void;
}

export class UsageError extends Error {}
export class ConfigError extends Error {}

export function parseCommandLine(args: string[]): { port: number; securePort: number | null };
export function readApplicationConfig(folder: string): { bundleId: string; launchSecret: boolean };
/** Reads and closes the descriptor the host named, once; null when none was handed over. */
export function takeLaunchSecret(): string | null;
/** The listening sockets the host handed over ("listenSockets": true), by name ("plain",
 * "secure") to descriptor; empty when none were (the child then binds its ports itself). */
export function takeInheritedSockets(): Map<string, number>;
export function makeTlsIdentity(folder: string, openssl?: string): { certificate: string; key: string };

/** A route handler's answer: [status, content type, body], or the same as an object. */
export type RouteAnswer =
  | [number, string, string | Uint8Array]
  | { status: number; type: string; body: string | Uint8Array };

export interface RouteRequest extends IncomingMessage {
  /** The request's body, at most `limit` bytes (1 MiB); null when it is larger, or not there whole. */
  readBody(limit?: number): Promise<Buffer | null>;
}

export type RouteHandler = (
  request: RouteRequest,
  response: ServerResponse,
) => RouteAnswer | void | Promise<RouteAnswer | void>;

export type MessageHandler = (sessionId: string, name: string, data: unknown) => void | Promise<void>;

export interface ChildOptions {
  /** The host project's BundleID; default: "bundleIdentifier" of application.json in folder. */
  bundleId?: string;
  /** Default: the running script's folder. */
  folder?: string;
  /** The page's files; default: folder/www. */
  www?: string;
  /** Called for every message the host posts, after it went to the page. */
  onMessage?: MessageHandler;
  /** Backlogs with other bounds. */
  hub?: SessionHub;
  /** Whether the host hands over a launch secret; default: "launchSecret": true in application.json. */
  launchSecret?: boolean;
}

export class Child {
  static readonly MAX_BODY: number;
  static readonly MAX_SYSTEM_DATA: number;
  static readonly KEEP_ALIVE_SECONDS: number;
  static readonly HANDSHAKE_SECONDS: number;
  static readonly IDLE_SECONDS: number;
  static readonly HEAD_SECONDS: number;
  static readonly WAIT_SECONDS: number;
  static readonly GRANTED_BYTES_PER_SECOND: number;
  static readonly MAX_CONNECTIONS: number;
  static readonly MAX_STREAMS: number;

  constructor(options?: ChildOptions);
  readonly folder: string;
  readonly www: string;
  readonly hub: SessionHub;
  /** Throws the configuration's ConfigError, if any. */
  readonly bundleId: string;
  /** What the codes are keyed by: the launch secret, or the bundle identifier. */
  readonly key: string;

  /** An endpoint of your own for your page, behind the same origin checks as the token. */
  route(method: string, path: string, handler: RouteHandler): this;
  /** A message of the child's own to the page ("" : every page), as if the host had posted it. */
  publish(sessionId: string, name: string, data: unknown): void;
  token(): TokenOffer;
  /** Serves on 127.0.0.1; rejects with ConfigError. */
  start(port: number, securePort?: number | null): Promise<void>;
  stop(): Promise<void>;
  /** Parses the command line, serves until SIGTERM, SIGINT or SIGHUP; resolves to the exit code. */
  run(args?: string[]): Promise<number>;
}
