import { mount } from 'svelte';
import './app.css';
import AppRoot from './components/AppRoot.svelte';
import { checkUpdate, getVersion, invoke, listen, restart } from './lib/bridge.js';
import { suppressContextMenu } from './lib/context_menu.js';

suppressContextMenu(document);
mount(AppRoot, {
  target: document.getElementById('app'),
  props: { bridge: { invoke, listen, getVersion, checkUpdate, restart } },
});
