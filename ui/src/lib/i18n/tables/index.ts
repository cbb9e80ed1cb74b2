// One table per locale; each holds every key of the English table.
import { de } from './de';
import { en } from './en';
import { es } from './es';
import { es419 } from './es-419';
import { fr } from './fr';
import { hi } from './hi';
import { id } from './id';
import { it } from './it';
import { ja } from './ja';
import { ko } from './ko';
import { ptBR } from './pt-BR';
import { zhCN } from './zh-CN';
import { zhTW } from './zh-TW';

export const TABLES: Record<string, Record<string, string>> = {
  en,
  'zh-TW': zhTW,
  'zh-CN': zhCN,
  ja,
  fr,
  de,
  hi,
  id,
  it,
  ko,
  'pt-BR': ptBR,
  es,
  'es-419': es419,
};
