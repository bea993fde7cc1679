// Everything the settings view holds while it is shown: the form and its autosave, the device
// list, start at login, the model lists, the update check, the permissions, the tips and the
// advanced switch. Made when the view mounts; mount() loads and returns the clean-up.
import { untrack } from 'svelte';
import { errorText, reportFailure } from '../../lib/errors.js';
import { setLocale as setPageLocale } from '../../lib/i18n/i18n.svelte.js';
import { applyTheme as applyPageTheme } from '../../lib/theme.js';
import { HotkeyCapture } from './hotkey_capture.svelte.js';
import { CHAT_VENDORS, ModelLists } from './model_lists.svelte.js';
import { PermissionsState } from '../../lib/permissions.svelte.js';
import { SettingsForm } from './settings_form.svelte.js';
import { TipsState } from '../../lib/tips.svelte.js';
import { UpdateCheck } from './update_check.svelte.js';

export const ADVANCED_KEY = 'kem-settings-advanced';
export const AUTOREVEAL_KEY = 'kem-advanced-autoreveal-done';

function read(storage, key) {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(storage, key, value) {
  try {
    storage?.setItem(key, value);
  } catch (error) {
    console.warn('[settings] cannot store', key, error);
  }
}

export class SettingsViewState {
  advanced = $state(true);
  devices = $state([]);
  autoStart = $state(false);
  // A relay token is stored: only then can the relay be on, and the view shows its switch.
  relayAvailable = $state(false);
  // A storage folder typed or chosen but not yet confirmed; null when there is none.
  storageDraft = $state(null);

  form;
  capture = new HotkeyCapture();
  models;
  updates;
  permissions;
  tips;

  #invoke;
  #storage;

  constructor({
    bridge,
    storage = globalThis.localStorage,
    timers = globalThis,
    toasts,
    installer = undefined,
    onSaved = () => {},
    setLocale = setPageLocale,
    applyTheme = (theme) => applyPageTheme(theme, { invoke: bridge.invoke }),
    activeHotkeys = () => null,
    onTipsHidden = /** @type {(hidden: boolean) => void} */ (() => {}),
  }) {
    const invoke = bridge.invoke;
    this.#invoke = invoke;
    this.#storage = storage;
    const report = (context, error) => reportFailure(context, error, toasts);
    this.form = new SettingsForm({ invoke, timers, setLocale, applyTheme, onSaved, report, activeHotkeys });
    this.models = new ModelLists({ invoke });
    this.updates = new UpdateCheck({
      invoke,
      checkUpdate: bridge.checkUpdate,
      restart: bridge.restart,
      storage,
      installer,
    });
    this.permissions = new PermissionsState({
      invoke,
      timers,
      onScreenRecordingGranted: () => this.form.enableSystemAudio(),
    });
    this.tips = new TipsState({ invoke, storage, timers, onHiddenChanged: onTipsHidden });
    const stored = read(storage, ADVANCED_KEY);
    this.advanced = stored === null ? true : stored === '1';
    write(storage, ADVANCED_KEY, this.advanced ? '1' : '0');
  }

  toggleAdvanced() {
    this.advanced = !this.advanced;
    write(this.#storage, ADVANCED_KEY, this.advanced ? '1' : '0');
  }

  // The model list of the chat vendor, fetched with the text of its key field.
  refreshChatModels() {
    const vendor = this.form.chatVendor;
    if (vendor === 'custom') return Promise.resolve();
    return this.models.fetch(vendor, this.form.keys[vendor] ?? '');
  }

  async toggleAutoStart() {
    const enabled = !this.autoStart;
    try {
      await this.#invoke('set_auto_start', { enabled });
      this.autoStart = enabled;
    } catch (error) {
      console.warn('[settings] start at login:', errorText(error));
    }
  }

  async pickFolder() {
    try {
      const chosen = await this.#invoke('pick_folder', { current: this.storageDraft ?? this.form.storagePath });
      if (typeof chosen === 'string' && chosen !== '') this.proposeStorage(chosen);
    } catch (error) {
      console.warn('[settings] folder chooser:', errorText(error));
    }
  }

  // A new storage folder waits for the user's word: the library, the checklists and the
  // dictionary are those of the folder in use, so the view first says what changing it means.
  proposeStorage(path) {
    this.storageDraft = path === this.form.storagePath ? null : path;
  }

  confirmStorage() {
    if (this.storageDraft === null) return;
    this.form.storagePath = this.storageDraft;
    this.storageDraft = null;
  }

  cancelStorage() {
    this.storageDraft = null;
  }

  restartNow() {
    return this.#invoke('restart_app').catch((error) => console.warn('[settings] restart:', errorText(error)));
  }

  // Loads everything; the returned function ends the poll, the autosave and the watchers.
  mount() {
    const stops = [this.permissions.startPolling()];
    let gone = false;
    this.#autoReveal();
    this.#load().then((loaded) => {
      if (gone || !loaded) return;
      stops.push(this.form.startAutosave());
      stops.push(this.#watchChatVendor());
    });
    return () => {
      gone = true;
      stops.forEach((stop) => stop());
    };
  }

  async #autoReveal() {
    if (read(this.#storage, AUTOREVEAL_KEY) === '1') return;
    try {
      const status = await this.#invoke('get_activation_status');
      if (status?.tried_inline_dictation === true && status?.tried_recording === true) {
        this.advanced = true;
        write(this.#storage, ADVANCED_KEY, '1');
        write(this.#storage, AUTOREVEAL_KEY, '1');
      }
    } catch {
      // Tried again at the next mount.
    }
  }

  async #load() {
    let settings;
    try {
      settings = await this.#invoke('get_settings');
    } catch (error) {
      console.warn('Settings load error:', errorText(error));
      return false;
    }
    let keys = null;
    try {
      keys = await this.#invoke('get_all_api_keys');
    } catch (error) {
      console.warn('Failed to load API keys from secure storage:', errorText(error));
    }
    this.form.take(settings, keys, this.updates.presets);
    try {
      this.devices = (await this.#invoke('get_audio_devices')) ?? [];
    } catch (error) {
      console.warn('[settings] audio devices:', errorText(error));
    }
    try {
      this.autoStart = (await this.#invoke('get_auto_start')) === true;
    } catch (error) {
      console.warn('[settings] start at login:', errorText(error));
    }
    try {
      this.relayAvailable = (await this.#invoke('is_relay_available')) === true;
    } catch (error) {
      console.warn('[settings] relay:', errorText(error));
    }
    await this.refreshChatModels();
    return true;
  }

  // A change of the chat vendor or of its key field fetches the list again.
  #watchChatVendor() {
    let first = true;
    return $effect.root(() => {
      $effect(() => {
        const vendor = this.form.chatVendor;
        const key = CHAT_VENDORS.includes(vendor) ? this.form.keys[vendor] : '';
        untrack(() => {
          if (first) first = false;
          else if (vendor !== 'custom') this.models.fetch(vendor, key);
        });
      });
    });
  }
}
