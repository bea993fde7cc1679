// Every language's table loaded before the page's tests run, so that a test switching the
// language reads the new texts at once, as the page does once a table has come.
import { LANGUAGES, loadLanguage } from '../lib/i18n/i18n.svelte.js';

await Promise.all(LANGUAGES.map(loadLanguage));
