// The core's events the page may listen to, by name, with the payload each one carries. The
// types are for the checker; at run time this module only lists the names.

/**
 * @typedef {{ time: string, text: string }} TranscriptionPayload
 * @typedef {{ id: string, duration_seconds: number, source: 'recording' | 'upload', partial?: boolean }} SessionCompletePayload
 * @typedef {{ code: string, message: string, reason?: string }} PttErrorPayload
 * @typedef {{ id: string, old_id: string }} SessionRenamedPayload
 * @typedef {{ id: string, title: string }} TitleSuggestedPayload
 * @typedef {{ id: string, done: number, total: number }} UploadProgressPayload
 * @typedef {{ id: string, session_id?: string, status: string, error_code?: string | null, error_message?: string | null, extra_context?: string | null, [field: string]: unknown }} JobRecord
 */

/**
 * @typedef {object} EventPayloads
 * @property {number} recording-time elapsed whole seconds
 * @property {number} mic-level
 * @property {number} recording-paused
 * @property {number} recording-resumed
 * @property {number} recording-cap-prompt
 * @property {number} recording-cap-dismissed
 * @property {number} recording-auto-stopped
 * @property {string | null} recording-complete path of the finished audio, or null
 * @property {SessionCompletePayload} session-complete
 * @property {TranscriptionPayload} transcription
 * @property {string} transcription-error
 * @property {string} recording-error
 * @property {boolean[]} checklist-update
 * @property {TitleSuggestedPayload} session-title-suggested
 * @property {'recording' | 'processing' | 'idle'} ptt-status
 * @property {string} ptt-result
 * @property {PttErrorPayload} ptt-error
 * @property {null} relay-suggest
 * @property {string} language-changed
 * @property {null} hotkey-toggle
 * @property {null} open-settings
 * @property {string} debug
 * @property {UploadProgressPayload} upload-progress
 * @property {string} file-dropped path of a file dropped on the window (the shell takes the drop)
 * @property {JobRecord} summary-updated
 * @property {SessionRenamedPayload} session-renamed
 * @property {JobRecord} upgrade-updated
 * @property {string} upgrade-finished job id
 * @property {string} activation-updated
 */

/** @typedef {keyof EventPayloads} EventName */

/**
 * @template {EventName} K
 * @typedef {{ event: K, payload: EventPayloads[K] }} CoreEvent
 */

/** @typedef {() => void} Unlisten */

/**
 * @typedef {object} Bridge
 * @property {(cmd: string, args?: unknown) => Promise<any>} invoke
 * @property {<K extends EventName>(event: K, handler: (event: CoreEvent<K>) => void) => Promise<Unlisten>} listen
 * @property {() => Promise<string>} [getVersion]
 * @property {() => Promise<UpdateHandle | null>} [checkUpdate]
 * @property {() => Promise<unknown>} [restart]
 */

/**
 * @typedef {object} UpdateHandle
 * @property {string} version
 * @property {string} [date]
 * @property {string} [body]
 * @property {(onProgress?: (progress: { event: string, data?: unknown }) => void) => Promise<void>} downloadAndInstall
 */

export {};
