// The page's view of the text tables: lookups, the error rule and the formats, all following the current language.
import * as texts from './texts/index.js';
import { errorKey as errorRule } from './logic/errors.js';

export const language = texts.language;
export const LANGUAGES = texts.languages;
export const setLanguage = texts.setLanguage;
export const startLanguage = texts.startLanguage;
export const weekdayNames = texts.weekdayNames;
export const formatMode = texts.formatMode;
export const t = (key, values) => texts.pageText(key, values);
// The duplicate organizer's own table: its first "{0}" takes the value.
export const ot = (key, value = '') => texts.organizerText(key, value);
export const known = (key) => texts.isPageKey(key);
export const errorKey = (failure) => errorRule(failure, known);
export const formatCount = (n) => texts.formatCount(n);
export const formatTime = (s) => texts.formatTime(s);
export const formatSize = (n) => texts.formatSize(n);
export const isolate = texts.isolate;
export const sep = texts.separator;
// Sizes are isolated left-to-right runs inside translated text.
export const fmt = { text: t, count: formatCount, size: (n) => texts.isolate(formatSize(n)), isolate: texts.isolate, sep: texts.separator };
